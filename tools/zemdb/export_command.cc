#include "tools/zemdb/export_command.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "tools/zemdb/interrupt_scope.h"
#include "tools/zemdb/rawfile/raw_file.h"
#include "tools/zemdb/sqlite_file.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

// SQLite compares names case-insensitively in ASCII.
std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return folded;
}

// The name under which the record number is inserted: "rowid" unless a
// column of the table takes that name, then one of SQLite's other two.
const char* RowidName(const btree::Table& table) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const btree::Column& c : table.columns) taken = taken || Folded(c.name) == name;
    if (!taken) return name;
  }
  return nullptr;
}

// Binds the record number and the values of one record to the table's
// insert statement and runs it.
int InsertRecord(sqlite3_stmt* insert, int32_t number, const std::vector<btree::Value>& values) {
  sqlite3_reset(insert);
  int rc = sqlite3_bind_int64(insert, 1, number);
  for (std::size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i) {
    int slot = int(i) + 2;
    const btree::Value& v = values[i];
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(insert, slot, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(insert, slot, *d);
    } else {
      const std::string& text = std::get<std::string>(v);
      rc = sqlite3_bind_text(insert, slot, text.data(), int(text.size()), SQLITE_STATIC);
    }
  }
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(insert);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// What stopped an export.
enum class Stop { kNone, kDamaged, kFailed, kCancelled };

struct TableOutcome {
  Stop stop = Stop::kNone;
  std::string cause;
  int64_t records = 0;
};

// Creates the table in SQLite and copies its records, read in the order and
// the way `zemdb dump` reads them.
TableOutcome ExportTable(btree::Database& db, const btree::Table& table, PendingFile& file) {
  TableOutcome outcome;
  const char* rowid = RowidName(table);
  if (rowid == nullptr) {
    return {Stop::kFailed, "table " + table.name + ": columns take every name of the rowid", 0};
  }
  std::string create = "CREATE TABLE " + QuoteIdentifier(table.name) + " (";
  std::string insert = "INSERT INTO " + QuoteIdentifier(table.name) + " (" + rowid;
  std::string slots = "?";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const btree::Column& c = table.columns[i];
    create += (i > 0 ? ", " : "") + QuoteIdentifier(c.name) + " " + SqliteColumnType(c.type);
    insert += ", " + QuoteIdentifier(c.name);
    slots += ", ?";
  }
  create += ")";
  insert += ") VALUES (" + slots + ")";
  Statement statement;
  if (!file.Exec(create, &outcome.cause) || !file.Prepare(insert, &statement, &outcome.cause)) {
    outcome.stop = Stop::kFailed;
    return outcome;
  }
  const std::string where = "table " + table.name + ", record ";
  int rc = db.ScanTable(table, [&](int32_t number, int status, const btree::Record* record) {
    if (InterruptScope::Count() > 0) {
      outcome.stop = Stop::kCancelled;
    } else if (status != btree::kOk) {
      outcome.stop = status == btree::kErrIo ? Stop::kFailed : Stop::kDamaged;
      outcome.cause = where + std::to_string(number) + ": " + btree::ErrorText(status);
    } else if (record->table_id != table.id) {
      outcome.stop = Stop::kDamaged;
      outcome.cause =
          where + std::to_string(number) + ": its index entry names a record of another table";
    } else if (record->values.size() != table.columns.size()) {
      outcome.stop = Stop::kDamaged;
      outcome.cause = where + std::to_string(number) + ": " +
                      std::to_string(record->values.size()) + " values for " +
                      std::to_string(table.columns.size()) + " columns";
    } else if (InsertRecord(statement.get(), number, record->values) != SQLITE_OK) {
      outcome.stop = Stop::kFailed;
      outcome.cause = where + std::to_string(number) + ": " + file.SqliteError();
    } else {
      ++outcome.records;
    }
    return outcome.stop == Stop::kNone;
  });
  if (rc != btree::kOk && outcome.stop == Stop::kNone) {
    outcome.stop = rc == btree::kErrIo ? Stop::kFailed : Stop::kDamaged;
    outcome.cause = "table " + table.name + ": scan stopped: " + btree::ErrorText(rc);
  }
  return outcome;
}

// Creates every index of every table, named "<table>_key<key number>"
// (made unique against the tables' and the other indexes' names). Returns
// the count, or -1 with *error set.
int CreateIndexes(const std::vector<btree::Table>& tables, PendingFile& file, std::string* error) {
  std::set<std::string> taken;
  for (const btree::Table& t : tables) taken.insert(Folded(t.name));
  int created = 0;
  for (const btree::Table& t : tables) {
    for (const btree::Index& ix : t.indexes) {
      if (InterruptScope::Count() > 0) return -1;
      std::string name = t.name + "_key" + std::to_string(ix.key_number);
      while (!taken.insert(Folded(name)).second) name += "_";
      std::string sql = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " +
                        QuoteIdentifier(name) + " ON " + QuoteIdentifier(t.name) + " (";
      for (std::size_t i = 0; i < ix.columns.size(); ++i) {
        sql += (i > 0 ? ", " : "") + QuoteIdentifier(t.columns.at(ix.columns[i]).name);
      }
      sql += ")";
      if (!file.Exec(sql, error)) {
        *error = "table " + t.name + ", index " + name + ": " + *error;
        return -1;
      }
      ++created;
    }
  }
  return created;
}

std::string RebuildAdvice(const std::string& path) {
  return ": rebuild it first (zemdb rebuild " + path + " --replace, or zemdb rebuild " + path +
         " NEW-FILE)";
}

// Refuses an existing `output` and a source that verify does not find clean, then opens the
// source into *db and stats it into *st (its mode is the output's). Returns kExportExitDone
// when the export may go on, else the exit code, with the reason on `err`.
int OpenSource(const std::string& path, const std::string& output, std::ostream& err,
               std::unique_ptr<btree::Database>* db, struct stat* st) {
  if (::lstat(output.c_str(), st) == 0) {
    err << "zemdb: " << output << ": exists: refusing to overwrite it (export writes a new file)\n";
    return kExportExitRefused;
  }
  VerifyOutcome verified = VerifyFile(path);
  if (verified.status == VerifyStatus::kUnreadable) {
    err << "zemdb: " << path << ": " << verified.cause << "\n";
    return kExportExitRefused;
  }
  if (verified.status == VerifyStatus::kDamaged) {
    std::size_t n = verified.findings.size();
    err << "zemdb: " << path << " is damaged (" << n << " finding" << (n == 1 ? "" : "s")
        << ", zemdb verify lists them)" << RebuildAdvice(path) << "\n";
    return kExportExitRefused;
  }
  int rc = btree::Database::Open(path, false, db);
  if (rc != btree::kOk || ::stat(path.c_str(), st) != 0) {
    err << "zemdb: " << path << ": "
        << (rc != btree::kOk ? OpenFailureText(path, rc) : std::strerror(errno)) << "\n";
    return kExportExitRefused;
  }
  return kExportExitDone;
}

// Copies every table into `file`, printing a line on `err` for each as it is done and adding
// its records to *records. Returns kExportExitDone, or the exit code of the table that stopped
// the export, with the reason on `err`.
int ExportTables(btree::Database& db, const std::vector<btree::Table>& tables, PendingFile& file,
                 const std::string& path, const std::string& output, std::ostream& err,
                 int64_t* records) {
  for (const btree::Table& table : tables) {
    TableOutcome t = ExportTable(db, table, file);
    switch (t.stop) {
      case Stop::kNone:
        break;
      case Stop::kCancelled:
        err << "zemdb: " << path << ": export cancelled; " << output << " not created\n";
        return kExportExitCancelled;
      case Stop::kDamaged:
        err << "zemdb: " << path << ": " << t.cause << "\n"
            << "zemdb: " << path << " is damaged" << RebuildAdvice(path) << "\n";
        return kExportExitRefused;
      case Stop::kFailed:
        err << "zemdb: " << output << ": " << t.cause << "; " << output << " not created\n";
        return kExportExitFailed;
    }
    *records += t.records;
    err << "zemdb: " << path << ": table " << table.name << ": " << t.records << " record"
        << (t.records == 1 ? "" : "s") << " exported\n";
  }
  return kExportExitDone;
}

// Creates the indexes, commits and moves `file` to the output's name, setting *indexes to
// their count. Returns kExportExitDone, or the exit code with the reason on `err`; a warning
// of the move goes to `err` as well.
int CompleteFile(const std::vector<btree::Table>& tables, PendingFile& file,
                 const std::string& path, const std::string& output, std::ostream& err,
                 int* indexes) {
  std::string error;
  *indexes = CreateIndexes(tables, file, &error);
  if (*indexes < 0 && InterruptScope::Count() > 0) {
    err << "zemdb: " << path << ": export cancelled; " << output << " not created\n";
    return kExportExitCancelled;
  }
  if (*indexes < 0 || !file.Exec("COMMIT", &error)) {
    err << "zemdb: " << output << ": " << error << "; " << output << " not created\n";
    return kExportExitFailed;
  }
  std::string warning;
  if (int cause = file.Finish(&error, &warning); cause != 0) {
    err << "zemdb: " << output << ": " << error << "\n";
    return cause == EEXIST ? kExportExitRefused : kExportExitFailed;
  }
  if (!warning.empty()) err << "zemdb: " << output << ": " << warning << "\n";
  return kExportExitDone;
}

}  // namespace

const char* SqliteColumnType(uint8_t key_type) {
  switch (key_type) {
    case btree::kKeyFloat64:
      return "REAL";
    case btree::kKeyText:
      return "TEXT";
    case btree::kKeyTextNoCase:
      return "TEXT COLLATE NOCASE";
    default:
      return "INTEGER";
  }
}

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// 1. Refuse an existing output or a source that is not clean; open the source.
// 2. Create the temporary SQLite file and begin its transaction.
// 3. Copy the tables, then close the source.
// 4. Create the indexes, commit, and move the file into place.
// 5. Print the summary.
int Export(const std::string& path, const std::string& output, std::ostream& out,
           std::ostream& err) {
  InterruptScope interrupt_scope;
  std::unique_ptr<btree::Database> db;
  struct stat st {};
  if (int code = OpenSource(path, output, err, &db, &st); code != kExportExitDone) return code;

  PendingFile file(output);
  std::string error;
  if (!file.Create(st.st_mode, &error) || !file.Exec("BEGIN", &error)) {
    err << "zemdb: " << output << ": " << error << "\n";
    return kExportExitFailed;
  }
  const std::vector<btree::Table> tables = db->tables();
  int64_t records = 0;
  if (int code = ExportTables(*db, tables, file, path, output, err, &records);
      code != kExportExitDone) {
    return code;
  }
  db->Close();
  int indexes = 0;
  if (int code = CompleteFile(tables, file, path, output, err, &indexes); code != kExportExitDone) {
    return code;
  }
  out << "exported " << path << " to " << output << ": " << tables.size() << " table"
      << (tables.size() == 1 ? "" : "s") << ", " << records << " record"
      << (records == 1 ? "" : "s") << ", " << indexes << " index" << (indexes == 1 ? "" : "es")
      << "\n";
  return kExportExitDone;
}

}  // namespace zem::zemdb
