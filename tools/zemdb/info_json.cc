// `zemdb info --json`: FileInfo as one JSON object.
#include <cmath>

#include "platform/btree/file_format.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/info.h"
#include "tools/zemdb/json_text.h"

namespace zem::zemdb {
namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps the keys in the order written here. Unlike the text form, the
// signature is a plain number and the open marker a boolean. An empty free list gives null for its
// head, so the kNoNode value never reaches the reader.
Json HeaderJson(const FileInfo& info) {
  const btree::HeaderFields& f = info.fields;
  return Json{
      {"format", f.format},
      {"byte_order", f.native() ? "native" : "foreign"},
      {"engine_version", f.engine_version},
      {"signature", info.signature},
      {"signature_version", info.signature_version},
      {"signature_valid", info.signed_ok},
      {"schema_name", TextOrNull(info.schema_name)},
      {"custom_length", f.custom_length},
      {"next_record", f.next_record},
      {"record_count", f.record_count},
      {"carried_value", f.carried},
      {"open_marker", f.open_marker == btree::kOpenMarker},
      {"nodes", f.node_count},
      {"root", f.root},
      {"tree_height", f.height},
      {"free_nodes", f.free_count},
      {"free_list_head", f.free_head == btree::kNoNode ? Json(nullptr) : Json(f.free_head)}};
}

// Lists keep catalog order, so a column's position in "columns" is its column number.
Json TablesJson(const std::vector<btree::Table>& tables) {
  Json list = Json::array();
  for (const btree::Table& t : tables) {
    Json columns = Json::array();
    for (const btree::Column& c : t.columns) {
      columns.push_back(Json{{"name", c.name}, {"type", KeyTypeName(c.type)}});
    }
    Json indexes = Json::array();
    for (const btree::Index& ix : t.indexes) {
      // Starting from an explicit array makes an empty list print as [], where a default Json
      // value would print as null.
      Json names = Json::array();
      for (uint16_t c : ix.columns) {
        // A column number beyond the table gives null in its place, so the other names keep their
        // positions in the key.
        names.push_back(c < t.columns.size() ? Json(t.columns[c].name) : Json(nullptr));
      }
      indexes.push_back(Json{
          {"key_number", ix.key_number}, {"unique", ix.unique}, {"columns", std::move(names)}});
    }
    list.push_back(Json{{"name", t.name},
                        {"id", t.id},
                        {"columns", std::move(columns)},
                        {"indexes", std::move(indexes)}});
  }
  return list;
}

}  // namespace

int InfoJson(const std::string& path, std::ostream& out, std::ostream& err) {
  FileInfo info;
  std::string error;
  // Returns before anything is written to `out`, so a failed run leaves no partial object there.
  if (ReadFileInfo(path, &info, &error) != kExitOk) {
    err << "zemdb: " << path << ": " << error << "\n";
    return kExitFailure;
  }
  const NodeUsage& usage = info.usage;
  double fill = info.LeafFillPercent();
  // The fill is scaled, rounded and scaled back: 71.26 becomes 712.6, then 713, then 71.3. A
  // negative fill, meaning no leaves, becomes null.
  Json result = {{"file", path},
                 {"header", HeaderJson(info)},
                 {"nodes_on_disk", info.nodes_on_disk},
                 {"node_usage", Json{{"leaves", usage.leaves},
                                     {"internal", usage.internal},
                                     {"free", usage.free},
                                     {"unknown_level", usage.other},
                                     {"bad_checksum", usage.bad_checksum}}},
                 // One decimal, as the text shows it.
                 {"leaf_fill_percent", fill < 0 ? Json(nullptr) : Json(std::round(fill * 10) / 10)},
                 {"tables", info.tables_read ? TablesJson(info.tables) : Json(nullptr)}};
  // Added last, and just when "tables" is null. A reader can thus tell a catalog that could not be
  // loaded from a database without tables, which gives an empty array.
  if (!info.tables_read) result["tables_error"] = info.tables_error;
  WriteJsonLine(result, out);
  return kExitOk;
}

}  // namespace zem::zemdb
