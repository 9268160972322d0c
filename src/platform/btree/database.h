// The record-level API over one database file: tables described in a catalog
// inside the file, records with their index keys derived from their columns,
// lookups, ordered scans and a full consistency check.
//
// A Database is used by one thread at a time. Methods return 0 or an engine
// error code (error_codes.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pager.h"
#include "tree.h"
#include "value.h"

namespace zem::btree {

struct CreateOptions {
  uint8_t format = 3;        // 1 or 3
  std::string schema_name;   // name in the custom header (at most 31 bytes), or none
  // When set, the custom header is taken over as these bytes (at most 194;
  // their count becomes the custom-header length) instead of being made from
  // schema_name with the standard signature and version.
  std::optional<std::vector<uint8_t>> custom_header;
  // Key types for key numbers 1..245 (index = key number); tables created
  // later set the types of their own indexes.
  std::array<uint8_t, 246> key_types{};
  std::size_t cache_nodes = Pager::kDefaultCacheNodes;
};

class Database {
 public:
  // Creates a new file; fails with kErrInUse when a file of that name exists.
  static int Create(const std::string& path, const CreateOptions& options,
                    std::unique_ptr<Database>* out);
  // Opens an existing file. A writer re-creates the catalog's derived index
  // entries when they are absent.
  static int Open(const std::string& path, bool writable, std::unique_ptr<Database>* out,
                  std::size_t cache_nodes = Pager::kDefaultCacheNodes);

  ~Database();  // closes the file if still open (errors are lost: call Close)
  int Close();

  // ---- Tables --------------------------------------------------------------------
  // Adds a table; assigns table->id. Key numbers must be free in the file.
  int CreateTable(Table* table);
  const std::vector<Table>& tables() const { return tables_; }
  const Table* FindTable(std::string_view name) const;
  const Table* TableById(uint32_t id) const;

  // ---- Records -------------------------------------------------------------------
  // Adds a record under the next record number.
  int Insert(uint32_t table_id, const std::vector<Value>& values, int32_t* number);
  // Adds a record under a given number (kErrDuplicateKey when it is taken).
  int InsertAt(int32_t number, uint32_t table_id, const std::vector<Value>& values);
  int Update(int32_t number, const std::vector<Value>& values);
  int Delete(int32_t number);
  int Get(int32_t number, Record* record);
  // Record numbers whose index `key_number` holds the key of `values` (one
  // value per index column), in record-number order.
  int FindByKey(uint8_t key_number, const std::vector<Value>& values,
                std::vector<int32_t>* numbers);

  // Visits records in record-number order. `status` is 0, or an engine code
  // for a record whose chunks or payload cannot be read (record null then).
  // Return false from the visitor to stop.
  using RecordVisitor = std::function<bool(int32_t number, int status, const Record* record)>;
  int ScanRecords(const RecordVisitor& visit);
  // Visits one index's entries in key order.
  using KeyVisitor = std::function<bool(const std::string& key, int32_t number)>;
  int ScanIndex(uint8_t key_number, const KeyVisitor& visit);
  // Visits one table's records in the order of its first unique index (its
  // primary key), or in record-number order when it has none.
  int ScanTable(const Table& table, const RecordVisitor& visit);

  // Walks the whole file and returns every inconsistency found; empty = clean.
  std::vector<std::string> Verify();

  // ---- File ---------------------------------------------------------------------
  Pager& pager() { return *pager_; }
  Tree& tree() { return tree_; }
  int32_t next_record() const { return pager_->fields().next_record; }
  // Raises the next record number (never lowers it below a used number).
  int SetNextRecord(int32_t next_record);
  // Header bytes as stored: the custom header and key types live here.
  const uint8_t* header_region() { return pager_->region(); }
  int32_t record_count() const { return pager_->fields().record_count; }

 private:
  Database(std::unique_ptr<Pager> pager);
  int LoadCatalog();
  int RecreateCatalogKeys();
  int PutCatalogKeys(const Table& table, int32_t row, bool add);
  int WriteChunks(int key_number, int32_t number, const std::string& payload);
  int EraseChunks(int key_number, int32_t number, int chunks);
  int ReadChunks(int key_number, int32_t number, std::string* payload, int* chunks);
  int CheckUnique(const Table& table, const std::vector<Value>& values, int32_t self);
  int AddIndexKeys(const Table& table, const std::vector<Value>& values, int32_t number,
                   bool add);
  // Checks a record before it is written: its payload, every index key and
  // the unique keys (a record may hold its own keys: `self`).
  int Prepare(const Table& table, const std::vector<Value>& values, int32_t self,
              std::string* payload);
  // Writes a prepared record's chunks and index keys; all or nothing.
  int Write(int32_t number, const Table& table, const std::vector<Value>& values,
            const std::string& payload);
  int Store(int32_t number, const Table& table, const std::vector<Value>& values);

  std::unique_ptr<Pager> pager_;
  Tree tree_;
  std::vector<Table> tables_;
};

}  // namespace zem::btree
