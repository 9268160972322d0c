// `zemdb dump`: every record of a database as text lines, table by table in
// catalog order, each table in the order of its primary key.
#pragma once

#include <ostream>
#include <string>

namespace zem::zemdb {

enum class DumpFormat { kJsonl, kCsv };

struct DumpOptions {
  std::string table;  // only this table; empty = all tables
  DumpFormat format = DumpFormat::kJsonl;
};

// Writes the records to `out` (CSV: a header line before each table's
// records) and a line per unreadable record or failed scan to `err`, each
// naming the file. Returns the exit code: 0 all records written, 1 some
// could not be read, 2 the file cannot be opened or the table is unknown.
int Dump(const std::string& path, const DumpOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
