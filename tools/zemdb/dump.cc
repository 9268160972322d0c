/*
 * Writes records as CSV or JSON lines, one table after another. Three checks come first and end
 * the run with nothing on `out`: the file must open, a requested table must be in the catalog, and
 * the leaf chain must have no cycle. After that, a bad record or a stopped scan only adds a line
 * to `err` and changes the exit code, and the loop goes on to the next table.
 */
#include "tools/zemdb/dump.h"

#include <memory>
#include <optional>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/rawfile/leaf_chain.h"
#include "tools/zemdb/rawfile/raw_file.h"
#include "tools/zemdb/record_format.h"

namespace zem::zemdb {

int Dump(const std::string& path, const DumpOptions& options, std::ostream& out,
         std::ostream& err) {
  std::unique_ptr<btree::Database> db;
  int rc = btree::Database::Open(path, false, &db);
  if (rc != btree::kOk) {
    err << "zemdb: " << path << ": " << OpenFailureText(path, rc) << "\n";
    return kExitFailure;
  }
  if (!options.table.empty() && db->FindTable(options.table) == nullptr) {
    err << "zemdb: " << path << ": no table named '" << options.table << "'\n";
    return kExitFailure;
  }
  // Has to precede the scans, which rely on the leaf chain for key order.
  if (std::optional<btree::Finding> cycle = LeafCycleFinding(path)) {
    err << "zemdb: " << path << ": " << cycle->text << "; records cannot be scanned in key order\n";
    return kExitDamaged;
  }
  int exit_code = kExitOk;
  for (const btree::Table& table : db->tables()) {
    if (!options.table.empty() && table.name != options.table) continue;
    if (options.format == DumpFormat::kCsv) out << FormatCsvHeader(table) << "\n";
    rc = db->ScanTable(table, [&](int32_t number, int status, const btree::Record* record) {
      // Status is tested before `record` is touched. Returning true keeps the scan going past a
      // bad record, and nothing sets exit_code back to kExitOk afterwards.
      if (status != btree::kOk) {
        err << "zemdb: " << path << ": table " << table.name << ", record " << number << ": "
            << btree::ErrorText(status) << "\n";
        exit_code = kExitDamaged;
        return true;
      }
      if (record->table_id != table.id) {
        err << "zemdb: " << path << ": table " << table.name << ", record " << number
            << ": its index entry names a record of another table\n";
        exit_code = kExitDamaged;
        return true;
      }
      out << (options.format == DumpFormat::kCsv ? FormatCsvLine(table, number, record->values)
                                                 : FormatJsonLine(table, number, record->values))
          << "\n";
      return true;
    });
    if (rc != btree::kOk) {
      err << "zemdb: " << path << ": table " << table.name
          << ": scan stopped: " << btree::ErrorText(rc) << "\n";
      exit_code = kExitDamaged;
    }
  }
  db->Close();
  return exit_code;
}

}  // namespace zem::zemdb
