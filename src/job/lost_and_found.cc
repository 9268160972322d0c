/*
 * Writes the raw chunks of records as JSON Lines beside a result file and reads such files back.
 * Add opens a temporary file at the first record and appends one line per call; Finish flushes,
 * closes and moves it to a free name. A failure in Add sticks, so later calls to Add and Finish
 * fail too. temporary_ names the file the destructor deletes, and is cleared once the move
 * succeeds. Chunk bytes travel as lower-case hex, which ReadLostAndFound decodes again.
 */
#include "job/lost_and_found.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_ops.h"
#include "settings/backup_name.h"

namespace zem::job {
namespace {

using nlohmann::json;

constexpr int kNameAttempts = 100;

// Two digits per byte, high half first: 0xAB gives "ab". The loop variable has to be unsigned,
// since a negative char would index before the start of kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts just the form Hex writes: "0a" gives 0 << 4 | 10 = 10, while "0A" and an odd length
// fail. An empty string succeeds with no bytes. After a bad digit *out keeps the bytes decoded
// before it.
bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(char(high << 4 | low));
  }
  return true;
}

std::string LineOf(const RescuedRecord& r) {
  json chunks = json::array();
  std::size_t bytes = 0;
  for (const RescuedRecord::Chunk& c : r.chunks) {
    chunks.push_back({{"chunk", c.number}, {"last", c.last}, {"hex", Hex(c.bytes)}});
    bytes += c.bytes.size();
  }
  // An empty table name goes out as null, which the reader turns back into an empty name. "bytes"
  // sums the raw chunk sizes, so it is half the number of hex digits; ReadLostAndFound does not
  // look at it.
  json line = {{"record", r.record},
               {"table_id", r.table_id},
               {"table", r.table.empty() ? json(nullptr) : json(r.table)},
               {"reason", r.reason},
               {"bytes", bytes},
               {"chunks", chunks}};
  // Without indentation, and with line breaks inside strings escaped, a record stays on one line,
  // as the reader needs. Bytes of a name that are not UTF-8 are replaced, where the default
  // handler would throw; the hex digits are ASCII and unaffected.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

LostAndFoundWriter::LostAndFoundWriter(std::string result_path)
    : result_path_(std::move(result_path)) {}

LostAndFoundWriter::~LostAndFoundWriter() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool LostAndFoundWriter::Add(const RescuedRecord& record) {
  if (failed_) return false;
  if (file_ == nullptr) {
    std::string name = result_path_ + ".lost-XXXXXX";
    // Fills in the X's inside name itself, so name is the real path afterwards. The file lies in
    // the result's folder, which keeps the later move within one folder.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 || (file_ = ::fdopen(fd, "w")) == nullptr) {
      if (fd >= 0) ::close(fd);
      failed_ = true;
      return false;
    }
    temporary_ = name;
  }
  const std::string line = LineOf(record);
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    failed_ = true;
    return false;
  }
  ++records_;
  return true;
}

bool LostAndFoundWriter::Finish(std::string* path, std::string* error) {
  path->clear();
  if (failed_) {
    *error = "the lost-and-found file beside " + result_path_ + " could not be written";
    return false;
  }
  if (file_ == nullptr) return true;
  // fflush hands the stdio buffer to the system and fsync then forces it to disk. Both come before
  // the move, so the final name is not given to data that failed to be written.
  const bool written = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // The stream is gone even when fclose reports an error, so file_ is reset either way and the
  // destructor cannot close it twice.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed) {
    *error = "the lost-and-found file " + temporary_ + " could not be written";
    return false;
  }
  // The move never replaces anything under the name (it fails instead):
  // whatever is there, an earlier lost-and-found file, the operator's file,
  // a database or a link to one, stays as it is, and the next name is tried.
  for (int i = 1; i <= kNameAttempts; ++i) {
    std::string name = result_path_ + ".lost";
    // The first name has no number: i = 1 gives ".lost", i = 2 gives ".lost.2", and the last try
    // is ".lost.100".
    if (i > 1) name += '.' + std::to_string(i);
    std::string warning;
    if (os::MoveFileExA(temporary_, name, 0, &warning) != 0) {
      temporary_.clear();
      *path = name;
      return true;
    }
    if (!settings::PathTaken(name)) break;  // the move failed for another cause
  }
  *error = "no free name for the lost-and-found file beside " + result_path_;
  return false;
}

bool ReadLostAndFound(const std::string& path,
                      const std::function<void(const RescuedRecord&)>& visit, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  for (long line = 1; std::getline(in, text); ++line) {
    // A blank line is passed over but still counted, so the number in an error message matches the
    // file.
    if (text.empty()) continue;
    RescuedRecord r;
    try {
      json j = json::parse(text);
      r.record = j.at("record").get<int32_t>();
      r.table_id = j.at("table_id").get<uint32_t>();
      if (!j.at("table").is_null()) r.table = j.at("table").get<std::string>();
      r.reason = j.at("reason").get<std::string>();
      for (const json& c : j.at("chunks")) {
        RescuedRecord::Chunk chunk;
        chunk.number = c.at("chunk").get<int>();
        chunk.last = c.at("last").get<bool>();
        if (!FromHex(c.at("hex").get<std::string>(), &chunk.bytes)) throw std::runtime_error("hex");
        r.chunks.push_back(std::move(chunk));
      }
    } catch (const std::exception&) {
      *error = path + ", line " + std::to_string(line) + ": not a lost-and-found record";
      return false;
    }
    // Called outside the try block: an exception thrown by the visitor reaches the caller and is
    // not reported as a malformed line.
    visit(r);
  }
  // getline stops in the same way at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

RescuedRecord OtherVersionOf(const rebuild::EntryConflict& conflict) {
  RescuedRecord r;
  r.record = conflict.record;
  r.reason = "other-version";
  const std::vector<uint8_t>& entries = conflict.other_entries;
  // Entries back to back; one whose length runs past the end ends the walk.
  for (std::size_t at = 0; at < entries.size();) {
    const uint8_t* e = entries.data() + at;
    const std::size_t size = std::size_t(btree::EntrySize(e));
    if (at + size > entries.size() || btree::EntryDataLength(e) < 0) break;
    const uint8_t* data = btree::EntryData(e);
    r.chunks.push_back(RescuedRecord::Chunk{
        btree::KeyOfEntry(e).chunk, (btree::EntryFlags(e) & btree::kFlagLast) != 0,
        std::string(reinterpret_cast<const char*>(data), std::size_t(btree::EntryDataLength(e)))});
    at += size;
  }
  // Has to follow the loop, because the table id is taken from the chunks collected there.
  r.table_id = FirstChunkTableId(r);
  return r;
}

}  // namespace zem::job
