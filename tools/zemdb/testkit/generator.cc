/*
 * Builds a database file of made-up business records for tests and demos. Generate() checks the
 * options, creates the file, lets Fill() create tables, insert records and delete a share of them,
 * then closes the file and, if asked, converts its byte order. If a step after creation fails, the
 * file is removed. Fill() passes a single seeded Rng through the inserts and the deletions, so
 * both depend on the order of the draws. MakeTable() and MakeValues() describe the same columns
 * and must be changed together.
 */
#include "tools/zemdb/testkit/generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "tools/zemdb/testkit/rng.h"

namespace zem::zemdb {
namespace {

using btree::Column;
using btree::Index;
using btree::Table;
using btree::Value;

// The table kinds the generator cycles through; table i is kind i % kKindCount.
enum Kind { kClients, kOrders, kItems, kSuppliers, kEmployees, kKindCount };

// Indexed by Kind, so the order must follow the enum.
constexpr const char* kKindNames[kKindCount] = {"clients", "orders", "items", "suppliers",
                                                "employees"};

template <std::size_t N>
const char* Pick(Rng& rng, const char* const (&words)[N]) {
  // N is taken from the array itself, so a word list can grow without other changes, though that
  // alters what a given seed produces.
  return words[rng.Below(N)];
}

constexpr const char* kFirstNames[] = {"Anna",  "Bjorn", "Carla", "Dmitri", "Elif",  "Farid",
                                       "Greta", "Hugo",  "Ines",  "Jonas",  "Katja", "Lars",
                                       "Mona",  "Nils",  "Olga",  "Per",    "Rosa",  "Sven",
                                       "Tove",  "Ulla",  "Vera",  "Willem", "Yara",  "Zoltan"};
constexpr const char* kSurnames[] = {
    "Andersen", "Berg",   "Castillo", "Dahl",   "Eriksen",  "Fischer",  "Garcia",  "Holm",
    "Ivanova",  "Jensen", "Kowalski", "Lund",   "Moreau",   "Nakamura", "O'Brien", "Petersen",
    "Quist",    "Rossi",  "Svensson", "Tanaka", "Ulriksen", "Vogel",    "Weiss",   "Young"};
constexpr const char* kCities[] = {"Oslo",           "Bergen", "Z\u00fcrich", "Malm\u00f6",
                                   "S\u00e3o Paulo", "Lyon",   "Krak\u00f3w", "Troms\u00f8",
                                   "Porto",          "Gent",   "Graz",        "Turku"};
constexpr const char* kStreets[] = {"Main Street",  "Harbour Road", "Mill Lane", "Church Street",
                                    "Station Road", "Kings Avenue", "Birch Way", "Fjord Vei"};
// Notes include quotes, commas, tabs and line feeds so that dump output
// exercises its escaping.
constexpr const char* kNotes[] = {"",
                                  "Deliver before noon",
                                  "Leave at \"back door\", ring twice",
                                  "Gift wrap; no invoice in the box",
                                  "Call first:\tphone ahead",
                                  "Two parcels\nsecond one follows",
                                  "Fragile \u2014 handle with care",
                                  "Pay on delivery, 50% deposit"};
constexpr const char* kAdjectives[] = {"Steel",      "Oak",  "Blue",   "Compact",
                                       "Heavy-duty", "Mini", "Deluxe", "Classic"};
constexpr const char* kNouns[] = {"bolt",  "hinge",   "lamp",  "chair", "cable",
                                  "valve", "bracket", "drill", "hose",  "panel"};
constexpr const char* kCountries[] = {"Norway", "Sweden", "Denmark", "Finland", "Germany",
                                      "France", "Spain",  "Italy",   "Poland",  "Japan"};

// Dates are counted in days from 1970-01-01, with earlier ones negative. For 1930 that is 40 years
// of 365 days plus 10 leap days, 14610 in all.
constexpr int64_t kDay1930 = -14610;  // 1930-01-01
constexpr int64_t kDay2005 = 12784;   // 2005-01-01
constexpr int64_t kDay2015 = 16436;   // 2015-01-01
constexpr int64_t kDay2024 = 19723;   // 2024-01-01

// Returns text rather than a number, so leading zeros are kept.
std::string Digits(Rng& rng, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(char('0' + rng.Below(10)));
  return s;
}

std::string PersonName(Rng& rng) {
  return std::string(Pick(rng, kFirstNames)) + " " + Pick(rng, kSurnames);
}

// A money amount with two decimals.
double Money(Rng& rng, int64_t lo_cents, int64_t hi_cents) {
  // Whole cents are drawn and divided once, so bounds of 99 and 99,999 give amounts from 0.99 to
  // 999.99.
  return double(rng.Between(lo_cents, hi_cents)) / 100.0;
}

// Describes a table of the given kind without creating it. Key numbers are handed out from
// first_key upwards, one per index, so the caller must move on by the number of indexes before
// making the next table.
Table MakeTable(Kind kind, const std::string& name, uint8_t first_key) {
  using btree::kKeyDate, btree::kKeyFloat64, btree::kKeyInt16, btree::kKeyInt32, btree::kKeyInt64,
      btree::kKeyText, btree::kKeyTextNoCase, btree::kKeyUInt16, btree::kKeyUInt32;
  Table t;
  // Each entry pairs a list of column positions with a flag for uniqueness. The positions count
  // from 0 in t.columns, so moving a column means changing these lists as well.
  t.name = name;
  // Index lists: the first entry is the unique primary key.
  std::vector<std::pair<std::vector<uint16_t>, bool>> indexes;
  switch (kind) {
    case kClients:
      t.columns = {{"id", kKeyInt32},    {"name", kKeyTextNoCase}, {"city", kKeyText},
                   {"street", kKeyText}, {"born", kKeyDate},       {"balance", kKeyFloat64},
                   {"phone", kKeyText}};
      // The third index is on columns 2 and 1, that is city first and then name.
      indexes = {{{0}, true}, {{1}, false}, {{2, 1}, false}};
      break;
    case kOrders:
      t.columns = {{"order_no", kKeyInt64}, {"client_id", kKeyInt32}, {"ordered", kKeyDate},
                   {"amount", kKeyFloat64}, {"status", kKeyInt16},    {"note", kKeyText}};
      indexes = {{{0}, true}, {{1, 2}, false}, {{2}, false}};
      break;
    case kItems:
      t.columns = {{"sku", kKeyText},     {"description", kKeyText}, {"price", kKeyFloat64},
                   {"stock", kKeyUInt32}, {"category", kKeyUInt16},  {"weight", kKeyFloat64}};
      indexes = {{{0}, true}, {{4, 2}, false}, {{1}, false}};
      break;
    case kSuppliers:
      t.columns = {{"code", kKeyUInt32}, {"name", kKeyText},    {"country", kKeyText},
                   {"since", kKeyDate},  {"rating", kKeyInt16}, {"contact", kKeyText},
                   {"email", kKeyText}};
      // The third index is unique on the email column, so MakeValues() has to build the email from
      // the record's id.
      indexes = {{{0}, true}, {{2, 1}, false}, {{6}, true}};
      break;
    default:  // kEmployees
      t.columns = {{"badge", kKeyInt32}, {"surname", kKeyText},   {"first_name", kKeyText},
                   {"hired", kKeyDate},  {"salary", kKeyFloat64}, {"email", kKeyText},
                   {"dept", kKeyUInt16}};
      // Both the badge and the email are unique here, and both are derived from the id.
      indexes = {{{0}, true}, {{5}, true}, {{1, 2}, false}};
      break;
  }
  uint8_t key = first_key;
  // With first_key 4 and three indexes the keys are 4, 5 and 6.
  for (auto& [columns, unique] : indexes) t.indexes.push_back(Index{key++, columns, unique});
  return t;
}

// Column values of one record; `id` is unique within the table and makes the
// primary key (and any other unique column) unique.
std::vector<Value> MakeValues(Kind kind, int64_t id, Rng& rng) {
  // The values must stand in the order of the columns in MakeTable() and fit their types. A braced
  // list is evaluated from left to right, so the draws follow the column order; moving a column
  // changes the data that a seed gives.
  switch (kind) {
    case kClients:
      // The balance may be negative: it runs from -500.00 to 50,000.00.
      return {id,
              PersonName(rng),
              std::string(Pick(rng, kCities)),
              std::to_string(rng.Between(1, 250)) + " " + Pick(rng, kStreets),
              rng.Between(kDay1930, kDay2005),
              Money(rng, -50'000, 5'000'000),
              "+47 " + Digits(rng, 8)};
    // The offset puts order numbers beyond 32 bits, which exercises the 64-bit key: id 7 becomes
    // 1000000000007. The client id is just a random number and need not match a record in a
    // clients table.
    case kOrders:
      return {
          int64_t{1'000'000'000'000} + id, rng.Between(1, 100'000), rng.Between(kDay2015, kDay2024),
          Money(rng, 100, 2'000'000),      rng.Between(0, 5),       std::string(Pick(rng, kNotes))};
    case kItems: {
      char sku[32];
      // Padded to ten digits, so that text order agrees with number order: id 42 gives
      // ITM-0000000042.
      std::snprintf(sku, sizeof(sku), "ITM-%010lld", static_cast<long long>(id));
      return {std::string(sku),
              std::string(Pick(rng, kAdjectives)) + " " + Pick(rng, kNouns) + " " + Digits(rng, 3),
              Money(rng, 99, 99'999),
              rng.Between(0, 100'000),
              rng.Between(1, 60),
              double(rng.Between(1, 500'000)) / 1000.0};
    }
    case kSuppliers: {
      // Two surnames and a suffix. Names may repeat, which is allowed since the index holding them
      // is not unique.
      std::string name = std::string(Pick(rng, kSurnames)) + " & " + Pick(rng, kSurnames) +
                         (rng.Chance(0.5) ? " AS" : ", Ltd.");
      return {id,
              name,
              std::string(Pick(rng, kCountries)),
              rng.Between(kDay1930, kDay2024),
              rng.Between(-5, 5),
              PersonName(rng),
              "sales" + std::to_string(id) + "@example.com"};
    }
    // Badge and email carry the id; the other columns may repeat between records.
    default: {  // kEmployees
      return {id,
              std::string(Pick(rng, kSurnames)),
              std::string(Pick(rng, kFirstNames)),
              rng.Between(kDay2005, kDay2024),
              Money(rng, 3'000'000, 12'000'000),
              "e" + std::to_string(id) + "@staff.example.com",
              rng.Between(1, 40)};
    }
  }
}

// Puts the failed step in front of the engine's error text and passes the code through, so callers
// can return the result directly.
int Fail(int rc, const std::string& step, std::string* error) {
  *error = step + ": " + btree::ErrorText(rc);
  return rc;
}

// A text of `most` / 2 .. `most` bytes: words of the note list, numbered.
std::string Memo(Rng& rng, int most) {
  // For most = 100 the length is between 50 and 100 bytes.
  const int length = int(rng.Between(most / 2, most));
  std::string text;
  // Every round adds at least a number and some punctuation, so the loop ends even if the empty
  // note is drawn each time.
  while (int(text.size()) < length) {
    text += std::string(Pick(rng, kNotes)) + " " + std::to_string(rng.Between(1, 9999)) + ". ";
  }
  // The last round usually overshoots, so the text is cut to the exact length drawn.
  text.resize(std::size_t(length));
  return text;
}

// Creates options.tables tables, cycling through the kinds (the second round's names end in
// 2, and so on), and returns them in *tables with the kind of each in *kinds.
int CreateTables(btree::Database& db, const GenOptions& options, std::vector<Table>* tables,
                 std::vector<Kind>* kinds, std::string* error) {
  uint8_t next_key = 1;
  for (int i = 0; i < options.tables; ++i) {
    Kind kind = Kind(i % kKindCount);
    std::string name = kKindNames[kind];
    // With five kinds, table 5 is the second clients table: 5 / 5 + 1 gives the name clients2.
    if (i >= kKindCount) name += std::to_string(i / kKindCount + 1);
    Table table = MakeTable(kind, name, next_key);
    // The memo column comes last and is in no index. InsertRecords() appends its value under the
    // same condition; the two must agree or the values no longer match the columns.
    if (options.memo_bytes > 0) table.columns.push_back({"memo", btree::kKeyText});
    // Key numbers run on across tables: three indexes each give the first table 1 to 3 and the
    // second 4 to 6.
    next_key = uint8_t(next_key + table.indexes.size());
    // The table is passed by pointer and stored only after the call, as InsertRecords() needs its
    // id, which MakeTable() does not set.
    int rc = db.CreateTable(&table);
    if (rc != btree::kOk) return Fail(rc, "create table " + name, error);
    tables->push_back(std::move(table));
    kinds->push_back(kind);
  }
  return btree::kOk;
}

// Inserts options.records records into tables chosen at random, appending their record
// numbers to *numbers and, with options.keep_records, the records to *records.
int InsertRecords(btree::Database& db, const GenOptions& options, const std::vector<Table>& tables,
                  const std::vector<Kind>& kinds, Rng& rng, std::vector<int32_t>* numbers,
                  std::vector<GenRecord>* records, std::string* error) {
  // Unique ids are drawn from a range ten times the record count, so the
  // primary keys arrive in random order.
  const int64_t id_range = std::max<int64_t>(1000, options.records * 10);
  // One set per table, because an id has to be unique only within its own table.
  std::vector<std::unordered_set<int64_t>> used(tables.size());
  numbers->reserve(std::size_t(options.records));
  for (int64_t i = 0; i < options.records; ++i) {
    std::size_t t = rng.Below(tables.size());
    int64_t id;
    // Draws again until the id is new. The range is at least ten times the record count, so at
    // most a tenth of it is ever taken and repeats stay few: 20,000 records draw from 1 to
    // 200,000, and 50 records from 1 to 1000.
    do {
      id = rng.Between(1, id_range);
    } while (!used[t].insert(id).second);
    std::vector<Value> values = MakeValues(kinds[t], id, rng);
    if (options.memo_bytes > 0) values.push_back(Memo(rng, options.memo_bytes));
    int32_t number = 0;
    int rc = db.Insert(tables[t].id, values, &number);
    if (rc != btree::kOk) return Fail(rc, "insert into " + tables[t].name, error);
    numbers->push_back(number);
    // The values are moved away here, so this must stay after the insert that reads them.
    if (options.keep_records)
      records->push_back(GenRecord{tables[t].name, number, std::move(values)});
  }
  return btree::kOk;
}

// Deletes a seeded random choice of options.delete_fraction of the records `numbers` (a
// partial shuffle), setting *to_delete to their count and, with options.keep_records, putting
// their numbers in *deleted.
int DeleteRecords(btree::Database& db, const GenOptions& options,
                  const std::vector<int32_t>& numbers, Rng& rng, int64_t* to_delete,
                  std::unordered_set<int32_t>* deleted, std::string* error) {
  const int64_t count = int64_t(numbers.size());
  *to_delete = std::llround(options.delete_fraction * double(count));
  // The shuffle works on a copy, so `numbers` keeps the order of insertion.
  std::vector<int32_t> order = numbers;
  // Step i swaps a random record from the part not yet used into place i and deletes it, so no
  // record is deleted twice. The fraction is at most 1, so i stays below count and the range drawn
  // from is never empty. For example, 0.1 of 20,000 records makes 2,000 steps.
  for (int64_t i = 0; i < *to_delete; ++i) {
    std::swap(order[i], order[i + int64_t(rng.Below(uint64_t(count - i)))]);
    int rc = db.Delete(order[i]);
    if (rc != btree::kOk) {
      return Fail(rc, "delete record " + std::to_string(order[i]), error);
    }
    // Needed only by Fill(), which drops these records from the list it hands back.
    if (options.keep_records) deleted->insert(order[i]);
  }
  return btree::kOk;
}

// 1. Create the tables.
// 2. Insert the records, each into a table chosen by the seeded generator.
// 3. Delete a share of them.
// 4. Report the tables and the counts, and the records kept when asked for.
int Fill(btree::Database& db, const GenOptions& options, GenResult* result, std::string* error) {
  // Inserts and deletions share this generator. An option that adds draws, such as memo_bytes,
  // therefore also changes the records that follow and which ones are deleted.
  Rng rng(options.seed);
  std::vector<Table> tables;
  std::vector<Kind> kinds;
  if (int rc = CreateTables(db, options, &tables, &kinds, error); rc != btree::kOk) return rc;

  std::vector<int32_t> numbers;
  std::vector<GenRecord> records;
  if (int rc = InsertRecords(db, options, tables, kinds, rng, &numbers, &records, error);
      rc != btree::kOk) {
    return rc;
  }

  int64_t to_delete = 0;
  std::unordered_set<int32_t> deleted;
  if (int rc = DeleteRecords(db, options, numbers, rng, &to_delete, &deleted, error);
      rc != btree::kOk) {
    return rc;
  }

  result->tables = db.tables();
  result->records.clear();
  for (GenRecord& r : records) {
    // Leaves only records that are still in the database, in the order they were inserted. The
    // list is empty unless keep_records was set.
    if (!deleted.count(r.number)) result->records.push_back(std::move(r));
  }
  // Counts all inserts, including the records deleted afterwards; the number left is inserted
  // minus deleted.
  result->inserted = int64_t(numbers.size());
  result->deleted = to_delete;
  return btree::kOk;
}

}  // namespace

// An empty result means that the schema is unknown. Generate() relies on this to refuse the name,
// so no known schema may map to an empty file name.
std::string_view SchemaFileName(std::string_view schema) {
  if (schema == "koltab") return "KOLTAB.SIT";
  if (schema == "varmend") return "VARMEND.DAT";
  if (schema == "tresko") return "TRESKO.DAT";
  return {};
}

int Generate(const std::string& path, const GenOptions& options, GenResult* result,
             std::string* error) {
  // All option checks come before the file is created, so a refused request leaves nothing on
  // disk.
  if (options.records < 0 || options.records > kMaxGenRecords) {
    *error = "record count out of range (0.." + std::to_string(kMaxGenRecords) + ")";
    return btree::kErrBadArgument;
  }
  if (options.tables < 1 || options.tables > kMaxGenTables) {
    *error = "table count out of range (1.." + std::to_string(kMaxGenTables) + ")";
    return btree::kErrBadArgument;
  }
  if (options.memo_bytes < 0 || options.memo_bytes > kMaxMemoBytes) {
    *error = "memo size out of range (0.." + std::to_string(kMaxMemoBytes) + ")";
    return btree::kErrBadArgument;
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(options.delete_fraction >= 0 && options.delete_fraction <= 1)) {
    *error = "delete fraction out of range (0..1)";
    return btree::kErrBadArgument;
  }
  btree::CreateOptions create;
  if (!options.schema.empty()) {
    create.schema_name = std::string(SchemaFileName(options.schema));
    if (create.schema_name.empty()) {
      *error = "unknown schema '" + options.schema + "' (koltab, varmend or tresko)";
      return btree::kErrBadArgument;
    }
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target also counts as existing.
  // Only a definite "not found" lets the call go on; if the status cannot be read, the file is
  // refused too.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    *error = "file exists; refusing to overwrite it";
    return btree::kErrInUse;
  }

  std::unique_ptr<btree::Database> db;
  int rc = btree::Database::Create(path, create, &db);
  // Returns without removing anything: the clean-up at the end is only for a file that was created
  // here.
  if (rc != btree::kOk) return Fail(rc, "create", error);
  rc = Fill(*db, options, result, error);
  // Closed even when Fill() failed, as the file must be closed before it is removed. The first
  // error wins: a failed close is reported only if filling went well.
  int close_rc = db->Close();
  db.reset();  // the converter takes the file's lock
  if (rc == btree::kOk && close_rc != btree::kOk) rc = Fail(close_rc, "close", error);
  // Conversion is a separate pass over the closed file, skipped when the order asked for is
  // already the native one.
  if (rc == btree::kOk && options.byte_order && *options.byte_order != NativeByteOrder()) {
    std::string why;
    rc = ConvertByteOrder(path, *options.byte_order, &why);
    if (rc != btree::kOk)
      *error = std::string("convert to ") + ByteOrderName(*options.byte_order) + "-endian: " + why;
  }
  // A half-filled or half-converted database is not left behind. The existence check above makes
  // sure that this is not a file that was there before the call.
  if (rc != btree::kOk) std::filesystem::remove(path, ec);
  return rc;
}

}  // namespace zem::zemdb
