/*
 * Reads a database file in two passes and prints the findings. ReadFileInfo first takes the
 * header, custom header and per-node counts from the raw reader, then opens the engine for the
 * table definitions; Info turns the filled FileInfo into text. The raw file must be released
 * before the engine opens the same path. Only a failed raw open is an error: an engine failure is
 * kept as text in the result and the exit code stays kExitOk.
 */
#include "tools/zemdb/info.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/rawfile/raw_file.h"

namespace zem::zemdb {
namespace {

using namespace btree;

// Stops at the first node that cannot be read, so on a damaged file the groups may add up to less
// than node_limit().
NodeUsage CountNodes(const RawFile& file) {
  NodeUsage usage;
  uint8_t image[kNodeSize];
  for (uint32_t n = 0; n < file.node_limit(); ++n) {
    if (file.ReadNode(n, image) != kOk) break;
    RawNode node = DecodeRawNode(image, file.fields().native());
    if (!node.checksum_ok) ++usage.bad_checksum;
    if (node.level == 0) {
      ++usage.leaves;
      // The used count comes straight from the node and may exceed the key area; the cap keeps one
      // damaged leaf from pushing the fill above 100 percent.
      usage.leaf_bytes += std::min<uint16_t>(node.used, kNodeKeyAreaSize);
    } else if (node.level == kLevelFree) {
      ++usage.free;
    } else if (node.level <= kMaxTreeHeight) {
      ++usage.internal;
    } else {
      ++usage.other;
    }
  }
  return usage;
}

void Field(std::ostream& out, const char* name, const std::string& value) {
  char label[32];
  // Pads the name and its colon to 20 columns, so "root:" gets 15 spaces; PrintTables spells out
  // the same width by hand.
  std::snprintf(label, sizeof(label), "%-20s", (std::string(name) + ":").c_str());
  out << label << value << "\n";
}

std::string Hex(uint64_t v, int width) {
  char text[24];
  // The width counts digits without the 0x prefix: Hex(0x1f, 4) gives 0x001f.
  std::snprintf(text, sizeof(text), "0x%0*llx", width, static_cast<unsigned long long>(v));
  return text;
}

void PrintTables(const std::vector<Table>& tables, std::ostream& out) {
  out << "tables:             " << tables.size() << "\n";
  for (const Table& t : tables) {
    out << "  " << t.name << " (id " << t.id << ")\n";
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      out << "    column " << c << ": " << t.columns[c].name << " "
          << KeyTypeName(t.columns[c].type) << "\n";
    }
    for (const Index& ix : t.indexes) {
      out << "    index " << int(ix.key_number) << ": " << (ix.unique ? "unique" : "duplicates")
          << (ix.columns.size() > 1 ? ", composite" : "") << " (";
      for (std::size_t i = 0; i < ix.columns.size(); ++i) {
        // The index's column number is checked before use: with three columns, number 3 prints as
        // "?" instead of reading past the vector.
        uint16_t c = ix.columns[i];
        out << (i > 0 ? ", " : "") << (c < t.columns.size() ? t.columns[c].name : "?");
      }
      out << ")\n";
    }
  }
}

}  // namespace

const char* KeyTypeName(uint8_t type) {
  switch (type) {
    case kKeyText:
      return "text";
    case kKeyDate:
      return "date";
    case kKeyInt32:
      return "int32";
    case kKeyUInt32:
      return "uint32";
    case kKeyInt16:
      return "int16";
    case kKeyFloat64:
      return "float64";
    case kKeyInt64:
      return "int64";
    case kKeyComposite:
      return "composite";
    case kKeyUInt16:
      return "uint16";
    case kKeyTextNoCase:
      return "text-nocase";
    case kKeyTypeEndOfSegments:
      return "end-of-segments";
    default:
      return "unknown";
  }
}

double FileInfo::LeafFillPercent() const {
  // Avoids dividing by zero; Info shows this negative value as "-".
  if (usage.leaves == 0) return -1;
  // One full and one empty leaf of key area A give 100 * A / (2 * A) = 50.
  return 100.0 * double(usage.leaf_bytes) / (double(usage.leaves) * kNodeKeyAreaSize);
}

int ReadFileInfo(const std::string& path, FileInfo* info, std::string* error) {
  std::unique_ptr<RawFile> file;
  int rc = RawFile::Open(path, false, &file);
  if (rc != kOk) {
    *error = OpenFailureText(path, rc);
    return kExitFailure;
  }
  info->path = path;
  info->fields = file->fields();
  info->nodes_on_disk = file->nodes_on_disk();
  const uint8_t* custom = file->region() + kHdrCustom;
  // The extra zeroed byte ends the string even when the name fills its whole field.
  char name[kCustomNameSize + 1] = {};
  std::memcpy(name, custom + kCustomName, kCustomNameSize);
  info->schema_name = name;
  info->signature = LoadLE32(custom + kCustomSignature);
  info->signature_version = LoadLE16(custom + kCustomVersion);
  // Only reported: a mismatch does not stop the reading.
  info->signed_ok =
      info->signature == kCustomSignatureValue && info->signature_version == kCustomVersionValue;
  info->usage = CountNodes(*file);

  // The custom pointer was obtained from this object, so everything taken through it is copied
  // before this point.
  file.reset();  // the engine takes its own lock
  std::unique_ptr<Database> db;
  rc = Database::Open(path, false, &db);
  if (rc != kOk) {
    // tables_read stays false here, which makes Info print this text in place of the tables.
    info->tables_error = ErrorText(rc);
    return kExitOk;
  }
  info->tables_read = true;
  info->tables = db->tables();
  db->Close();
  return kExitOk;
}

int Info(const std::string& path, std::ostream& out, std::ostream& err) {
  FileInfo info;
  std::string error;
  // Nothing goes to `out` before this succeeds, so a failure leaves only the line on `err`.
  if (ReadFileInfo(path, &info, &error) != kExitOk) {
    err << "zemdb: " << path << ": " << error << "\n";
    return kExitFailure;
  }
  const HeaderFields& f = info.fields;
  Field(out, "file", path);
  Field(out, "format", std::to_string(f.format));
  Field(out, "byte order", f.native() ? "native" : "foreign");
  Field(out, "engine version", std::to_string(f.engine_version));
  Field(out, "signature",
        Hex(info.signature, 8) + ", version " + Hex(info.signature_version, 4) +
            (info.signed_ok ? " (valid)" : " (not valid)"));
  Field(out, "schema name", info.schema_name.empty() ? "(none)" : info.schema_name);
  Field(out, "custom length", std::to_string(f.custom_length));
  Field(out, "next record", std::to_string(f.next_record));
  Field(out, "record count", std::to_string(f.record_count));
  Field(out, "carried value", std::to_string(f.carried));
  Field(out, "open marker",
        f.open_marker == kOpenMarker ? "set (not closed cleanly or open for update)" : "clear");
  // A header count of 12 with 10 nodes on disk prints "12 (the file holds only 10)"; a surplus on
  // disk is not mentioned.
  Field(out, "nodes",
        std::to_string(f.node_count) +
            (f.node_count > info.nodes_on_disk
                 ? " (the file holds only " + std::to_string(info.nodes_on_disk) + ")"
                 : ""));
  Field(out, "root", std::to_string(f.root));
  Field(out, "tree height", std::to_string(f.height));
  // This is the header's own count; the usage line below counts free nodes by their level, so the
  // two can differ in a damaged file.
  Field(out, "free nodes",
        std::to_string(f.free_count) +
            (f.free_head == kNoNode ? "" : " (list head " + std::to_string(f.free_head) + ")"));

  const NodeUsage& usage = info.usage;
  std::string usage_text = "leaves " + std::to_string(usage.leaves) + ", internal " +
                           std::to_string(usage.internal) + ", free " + std::to_string(usage.free);
  if (usage.other > 0) usage_text += ", unknown level " + std::to_string(usage.other);
  if (usage.bad_checksum > 0) usage_text += ", bad checksum " + std::to_string(usage.bad_checksum);
  Field(out, "node usage", usage_text);
  char fill[32] = "-";
  if (info.LeafFillPercent() >= 0) {
    std::snprintf(fill, sizeof(fill), "%.1f%%", info.LeafFillPercent());
  }
  Field(out, "leaf fill", fill);

  if (!info.tables_read) {
    out << "tables:             unavailable (" << info.tables_error << ")\n";
    return kExitOk;
  }
  PrintTables(info.tables, out);
  return kExitOk;
}

}  // namespace zem::zemdb
