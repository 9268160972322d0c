// `zemdb info`: the header fields, node statistics and table definitions of
// a database file. Works on damaged files: the header and nodes are read
// raw; the tables are shown when the engine can load the catalog.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/btree/engine_records.h"

namespace zem::zemdb {

// Name of a column or key type ("int32", "text-nocase", ...).
const char* KeyTypeName(uint8_t type);

// Returns kExitOk, or kExitFailure (with a line on `err`) when the file has
// no readable header.
int Info(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
