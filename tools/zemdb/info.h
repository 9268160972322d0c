// `zemdb info`: the header fields, node statistics and table definitions of
// a database file. Works on damaged files: the header and nodes are read
// raw; the tables are shown when the engine can load the catalog.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/btree/engine_records.h"
#include "platform/btree/header.h"
#include "platform/btree/value.h"

namespace zem::zemdb {

// Nodes by the level they carry, read raw.
struct NodeUsage {
  uint32_t leaves = 0;
  uint32_t internal = 0;
  uint32_t free = 0;
  uint32_t other = 0;         // a level no node may have
  uint32_t bad_checksum = 0;  // counted in their level's group as well
  uint64_t leaf_bytes = 0;    // bytes used in the leaves' key areas
};

// What `zemdb info` shows, read once for both its text and its JSON.
struct FileInfo {
  std::string path;
  btree::HeaderFields fields;
  uint32_t nodes_on_disk = 0;
  uint32_t signature = 0;  // from the custom header
  uint16_t signature_version = 0;
  bool signed_ok = false;   // signature and version are the expected ones
  std::string schema_name;  // empty when none is written
  NodeUsage usage;
  bool tables_read = false;  // the engine could load the catalog
  std::string tables_error;  // why not, when it could not
  std::vector<btree::Table> tables;

  // Percentage of the leaves' key areas in use; negative without leaves.
  double LeafFillPercent() const;
};

// Reads `path`. Returns kExitOk, or kExitFailure with *error set when the
// file has no readable header.
int ReadFileInfo(const std::string& path, FileInfo* info, std::string* error);

// Name of a column or key type ("int32", "text-nocase", ...).
const char* KeyTypeName(uint8_t type);

// Returns kExitOk, or kExitFailure (with a line on `err`) when the file has
// no readable header.
int Info(const std::string& path, std::ostream& out, std::ostream& err);

// `zemdb info --json`: the same as one JSON object on `out`
// (docs/zemdb-json.md). Exit codes as Info; nothing on `out` on failure.
int InfoJson(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
