// `zemdb export`: the SQLite file holds what `zemdb dump --format csv` prints,
// typed and indexed as the source; refusals and failures leave no file.
#include "tools/zemdb/export_command.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/record_format.h"
#include "tools/zemdb/testkit/generator.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to compare equal to a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Read-only view of an exported file, used to compare it with the source. Open and prepare errors
// are recorded as test failures rather than thrown, so the methods then return what they have so
// far and the comparison in the caller fails as well.
class SqliteReader {
 public:
  explicit SqliteReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // SQLite normally hands back a handle even when opening fails, and closing a null one does
  // nothing, so no check is needed here.
  ~SqliteReader() { sqlite3_close(db_); }
  sqlite3* db() const { return db_; }

  // Every row of `sql`, its columns as text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        // SQLite returns a null pointer for an SQL NULL, which std::string must not be built from;
        // the marker also keeps NULL distinct from empty text.
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // The records of `table` as `zemdb dump --format csv` lines: the header
  // line from the SQLite column names, then one line per row with each value
  // in its dump form, sorted. A value whose storage class does not suit the
  // engine column is a test failure.
  std::vector<std::string> CsvBlock(const btree::Table& table) const {
    std::vector<std::string> block;
    std::string header = "table,record";
    // Column 1 of a table_info row is the column's name. The header is built from what SQLite
    // reports, not from `table`, so a renamed, missing or reordered column shows up as a
    // difference in the first line.
    for (const auto& row : Rows("PRAGMA table_info(" + QuoteIdentifier(table.name) + ")")) {
      header += "," + CsvField(row.at(1));
    }
    block.push_back(header);
    // Uses `_rowid_` because a table may have a column of its own called rowid, which would hide
    // the record number under that name.
    std::string sql = "SELECT _rowid_";
    for (const btree::Column& c : table.columns) sql += ", " + QuoteIdentifier(c.name);
    sql += " FROM " + QuoteIdentifier(table.name);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return block;
    }
    std::vector<std::string> lines;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line = CsvField(table.name) + "," + std::to_string(sqlite3_column_int64(stmt, 0));
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        // Result column 0 is the record number, so engine column i sits at i + 1.
        int slot = int(i) + 1;
        btree::KeyType type = table.columns[i].type;
        // The storage class is read before the value is fetched, since SQLite leaves it undefined
        // once a fetch has converted the value. SQLite's typing is per value, so the declared
        // column type alone would not prove how each value was stored.
        int storage = sqlite3_column_type(stmt, slot);
        std::string value;
        if (type == btree::kKeyFloat64) {
          EXPECT_EQ(storage, SQLITE_FLOAT) << table.name << "." << table.columns[i].name;
          value = FormatFloat(sqlite3_column_double(stmt, slot));
        } else if (type == btree::kKeyText || type == btree::kKeyTextNoCase) {
          EXPECT_EQ(storage, SQLITE_TEXT) << table.name << "." << table.columns[i].name;
          // The byte count is passed along so that text with an embedded zero byte is compared in
          // full.
          value.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, slot)),
                       sqlite3_column_bytes(stmt, slot));
        } else {
          EXPECT_EQ(storage, SQLITE_INTEGER) << table.name << "." << table.columns[i].name;
          int64_t n = sqlite3_column_int64(stmt, slot);
          // Dates are stored as plain integers, so the day number is turned back into the dump's
          // date form before comparing.
          value = type == btree::kKeyDate ? FormatDate(n) : std::to_string(n);
        }
        line += ',';
        line += CsvField(value);
      }
      lines.push_back(line);
    }
    sqlite3_finalize(stmt);
    // The dump lists records in primary key order while this SELECT asks for no order, so both
    // sides are sorted as text. Record 10 may land before record 9, but it does so on both sides.
    // The header is already in `block` and stays first.
    std::sort(lines.begin(), lines.end());
    block.insert(block.end(), lines.begin(), lines.end());
    return block;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The CSV dump split into one block per table (its header line, then its
// record lines sorted). A quoted field may hold line breaks: a line with an
// odd count of quotes goes on until one closes it.
std::vector<std::vector<std::string>> DumpBlocks(const std::string& csv) {
  std::vector<std::vector<std::string>> blocks;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    // Doubled quotes inside a field add two to the count, so only an open field leaves it odd. For
    // example `t,1,"a` has one quote and takes in the next line `b"`, which makes two and ends the
    // loop. The line break that getline removed is put back. The end of the input also ends the
    // loop.
    for (std::string more;
         std::count(line.begin(), line.end(), '"') % 2 == 1 && std::getline(in, more);) {
      line += "\n" + more;
    }
    if (line.rfind("table,record", 0) == 0) {
      blocks.push_back({line});
    } else if (!blocks.empty()) {
      blocks.back().push_back(line);
    }
  }
  // Each block was started with its header, so begin() + 1 is valid even for a table with no
  // records.
  for (auto& block : blocks) std::sort(block.begin() + 1, block.end());
  return blocks;
}

std::vector<btree::Table> TablesOf(const std::string& path) {
  std::unique_ptr<btree::Database> db;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; the
  // null check below covers a failed open.
  EXPECT_EQ(btree::Database::Open(path, false, &db), btree::kOk);
  if (db == nullptr) return {};
  // A copy, because the result has to outlive the database, which is closed and destroyed here.
  std::vector<btree::Table> tables = db->tables();
  db->Close();
  return tables;
}

// Checks the export `sqlite` of `source` against the source and its dump:
// integrity, tables, column types, every value, every index.
void ExpectFaithfulExport(const std::string& source, const std::string& sqlite) {
  // The dump serves as the reference for the values, and the catalog read by TablesOf for types
  // and indexes. A fatal assertion in here only leaves this helper, not the test that called it.
  CliRun dump = Zemdb({"dump", source, "--format", "csv"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  std::vector<std::vector<std::string>> expected = DumpBlocks(dump.out);
  std::vector<btree::Table> tables = TablesOf(source);
  // Fatal, because the loop below indexes `expected` by table number.
  ASSERT_EQ(expected.size(), tables.size());

  SqliteReader reader(sqlite);
  EXPECT_EQ(reader.Rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  std::vector<std::vector<std::string>> names;
  for (const btree::Table& t : tables) names.push_back({t.name});
  // Rows enter sqlite_master as objects are created, so ordering by rowid also checks that the
  // tables were created in catalog order.
  EXPECT_EQ(reader.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            names);

  for (std::size_t t = 0; t < tables.size(); ++t) {
    const btree::Table& table = tables[t];
    SCOPED_TRACE("table " + table.name);
    EXPECT_EQ(reader.CsvBlock(table), expected[t]);

    for (const btree::Column& c : table.columns) {
      const char* declared = nullptr;
      const char* collation = nullptr;
      ASSERT_EQ(
          sqlite3_table_column_metadata(reader.db(), nullptr, table.name.c_str(), c.name.c_str(),
                                        &declared, &collation, nullptr, nullptr, nullptr),
          SQLITE_OK)
          << c.name;
      bool text = c.type == btree::kKeyText || c.type == btree::kKeyTextNoCase;
      // SQLite splits a declaration such as TEXT COLLATE NOCASE into the type TEXT and the
      // collation NOCASE, so both text types expect TEXT here and differ only in the collation
      // check. A column declared without a collation reports BINARY.
      EXPECT_STREQ(declared, c.type == btree::kKeyFloat64 ? "REAL"
                             : text                       ? "TEXT"
                                                          : "INTEGER")
          << c.name;
      EXPECT_STREQ(collation, c.type == btree::kKeyTextNoCase ? "NOCASE" : "BINARY") << c.name;
    }

    // Each index as (unique, its column names), from both sides.
    std::multiset<std::tuple<bool, std::vector<std::string>>> want, got;
    // Index names are left out because the export makes them up. A multiset ignores the order in
    // which SQLite lists the indexes, yet still counts two with the same columns and uniqueness as
    // two.
    for (const btree::Index& ix : table.indexes) {
      std::vector<std::string> columns;
      for (uint16_t c : ix.columns) columns.push_back(table.columns[c].name);
      want.emplace(ix.unique, columns);
    }
    // In an index_list row, column 1 is the index name and column 2 the unique flag; in an
    // index_info row, column 2 is the column name. index_info lists columns by their position in
    // the index, so (a, b) and (b, a) compare as different.
    for (const auto& row : reader.Rows("PRAGMA index_list(" + QuoteIdentifier(table.name) + ")")) {
      std::vector<std::string> columns;
      for (const auto& info :
           reader.Rows("PRAGMA index_info(" + QuoteIdentifier(row.at(1)) + ")")) {
        columns.push_back(info.at(2));
      }
      got.emplace(row.at(2) == "1", columns);
    }
    EXPECT_EQ(got, want);
  }
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The fixed seed makes runs repeatable. Deleting a tenth of 400 records leaves the 360 that
    // the summary line is checked for.
    GenOptions options;
    options.records = 400;
    options.tables = 3;
    options.delete_fraction = 0.1;
    options.seed = 11;
    options.keep_records = false;
    GenResult result;
    std::string error;
    ASSERT_EQ(Generate(source_, options, &result, &error), btree::kOk) << error;
  }

  // Must be declared before source_, whose initializer calls dir_.File().
  TestFolder dir_;
  std::string source_ = dir_.File("shop.dat");
};

TEST_F(ExportTest, WritesEveryTableRecordAndIndexAsDumpReadsThem) {
  std::string out = dir_.File("shop.sqlite");
  CliRun run = Zemdb({"export", source_, out});
  ASSERT_EQ(run.code, kExportExitDone) << run.err;
  EXPECT_EQ(run.out, "exported " + source_ + " to " + out + ": 3 tables, 360 records, 9 indexes\n");
  for (const btree::Table& t : TablesOf(source_)) {
    EXPECT_NE(run.err.find(": table " + t.name + ": "), std::string::npos) << run.err;
  }
  // An exact listing also shows that the temporary file is gone after the move.
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"shop.dat", "shop.sqlite"}));
  ExpectFaithfulExport(source_, out);
}

// Names with quotes, a column named rowid, a table named as an index would
// be, and a value that reads as SQL: all must arrive as they are.
TEST_F(ExportTest, NamesAndValuesArriveVerbatim) {
  std::string path = dir_.File("odd.dat");
  {
    std::unique_ptr<btree::Database> db;
    ASSERT_EQ(btree::Database::Create(path, btree::CreateOptions{}, &db), btree::kOk);
    // The rowid column makes RowidName skip "rowid" and pick "_rowid_". Key 1 would be named `say
    // "hi"_key1`, but the second table holds that name, so CreateIndexes appends an underscore.
    // Key 2 lists its columns as (1, 0), against table order, to show that index column order
    // survives.
    btree::Table quoted{0,
                        "say \"hi\"",
                        {{"rowid", btree::kKeyInt32}, {"a\"b", btree::kKeyText}},
                        {{1, {0}, true}, {2, {1, 0}, false}}};
    btree::Table clash{0, "say \"hi\"_key1", {{"x", btree::kKeyTextNoCase}}, {{3, {0}, true}}};
    ASSERT_EQ(db->CreateTable(&quoted), btree::kOk);
    ASSERT_EQ(db->CreateTable(&clash), btree::kOk);
    int32_t number = 0;
    ASSERT_EQ(db->Insert(quoted.id, {int64_t{7}, std::string("x'); DROP TABLE t; --")}, &number),
              btree::kOk);
    // Leading and trailing spaces, quotes and a comma make this value depend on correct CSV
    // quoting on both sides of the comparison.
    ASSERT_EQ(db->Insert(quoted.id, {int64_t{-3}, std::string(" \"lead\", trail ")}, &number),
              btree::kOk);
    // NOCASE affects comparisons only, so the capitals must come back unchanged.
    ASSERT_EQ(db->Insert(clash.id, {std::string("Mixed Case")}, &number), btree::kOk);
    ASSERT_EQ(db->Close(), btree::kOk);
  }
  std::string out = dir_.File("odd.sqlite");
  CliRun run = Zemdb({"export", path, out});
  ASSERT_EQ(run.code, kExportExitDone) << run.err;
  ExpectFaithfulExport(path, out);
}

TEST_F(ExportTest, AnExistingOutputIsRefusedAndKept) {
  std::string out = dir_.File("shop.sqlite");
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the export starts.
  std::ofstream(out) << "keep me\n";
  CliRun run = Zemdb({"export", source_, out});
  EXPECT_EQ(run.code, kExportExitRefused);
  EXPECT_NE(run.err.find(out + ": exists: refusing to overwrite it"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Contents(out), "keep me\n");
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"shop.dat", "shop.sqlite"}));
}

// Damaged sources are refused with the advice to rebuild; an unreadable
// source or an output that cannot be made fail. None leaves a file behind.
TEST_F(ExportTest, RefusalsAndFailuresLeaveNothingBehind) {
  // The open parenthesis in "is damaged (" ties these cases to the check made before copying,
  // which prints a finding count there; damage met during the copy is reported without one. The
  // missing folder gives kExportExitFailed instead, because the source passes its checks and only
  // creating the temporary file fails.
  static const struct {
    const char* damage;  // --what, or null for an intact source
    const char* source;  // name in the folder
    const char* out;     // name in the folder
    int code;
    const char* says;
  } kCases[] = {
      {"flip-bytes", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {"scramble-leaf", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {"break-chain", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {"chain-cycle", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {"internal-nodes", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {"truncate", "shop.dat", "out.sqlite", kExportExitRefused, "shop.dat is damaged ("},
      {nullptr, "missing.dat", "out.sqlite", kExportExitRefused, "missing.dat: no such file"},
      {nullptr, "shop.dat", "no-folder/out.sqlite", kExportExitFailed,
       "cannot create a temporary file in"},
  };
  // Damage is done to source_ in place, so each case starts again from this copy. It stays in the
  // folder and therefore appears in the expected listing.
  std::string pristine = dir_.File("pristine.dat");
  std::filesystem::copy_file(source_, pristine);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.damage != nullptr ? c.damage : "intact") + " " + c.source + " " +
                 c.out);
    std::filesystem::copy_file(pristine, source_,
                               std::filesystem::copy_options::overwrite_existing);
    if (c.damage != nullptr) {
      CliRun damage = Zemdb({"damage", source_, "--what", c.damage});
      ASSERT_EQ(damage.code, 0) << damage.err;
    }
    CliRun run = Zemdb({"export", dir_.File(c.source), dir_.File(c.out)});
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    if (c.damage != nullptr) {
      EXPECT_NE(run.err.find("rebuild it first (zemdb rebuild " + source_), std::string::npos)
          << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"pristine.dat", "shop.dat"}));
  }
}

}  // namespace
}  // namespace zem::zemdb
