// The record-level API over one database file: tables described in a catalog
// inside the file, records with their index keys derived from their columns,
// lookups, ordered scans and a full consistency check.
//
// The catalog has two copies: its rows under key 248 in the leaves, and the
// catalog mirror in the header region (catalog_mirror.h). Every catalog
// change updates the mirror in memory; it reaches disk with the next flush,
// after the nodes. Opening takes each table from whichever copy is intact.
//
// A Database is used by one thread at a time. Methods return 0 or an engine
// error code (error_codes.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/btree/bulk_load.h"
#include "platform/btree/pager.h"
#include "platform/btree/tree.h"
#include "platform/btree/value.h"
#include "platform/btree/verify_finding.h"

namespace zem::btree {

struct CreateOptions {
  uint8_t format = 3;       // 1 or 3
  std::string schema_name;  // name in the custom header (at most 31 bytes), or none
  // When set, the custom header is taken over as these bytes (at most 194;
  // their count becomes the custom-header length) instead of being made from
  // schema_name with the standard signature and version.
  std::optional<std::vector<uint8_t>> custom_header;
  // Key types for key numbers 1..245 (index = key number); tables created
  // later set the types of their own indexes.
  std::array<uint8_t, kHeaderKeyTypeCount + 1> key_types{};
  std::size_t cache_nodes = Pager::kDefaultCacheNodes;
};

class Database {
 public:
  // Creates a new file; fails with kErrInUse when a file of that name exists.
  static int Create(const std::string& path, const CreateOptions& options,
                    std::unique_ptr<Database>* out);
  // Opens an existing file. The tables are, per table id, the leaf row when
  // it is complete and decodes, otherwise the mirror's row; tables only in
  // the mirror are added (tables are only ever created, so the union is the
  // catalog). When both copies hold a table with different valid rows the
  // leaf row wins: it is the copy of record, which every tool reads and
  // writes and a node checksum guards, while the mirror is derived from it
  // and only mirror-aware writers keep it current, so of two differing
  // intact copies the mirror is the stale one. Opening fails with kErrCorrupt
  // when a leaf row is broken and the mirror has no row for it, and with the
  // tree's code when the catalog's leaves cannot be read and there is no
  // intact mirror, or the root node cannot be read (then nothing in the file
  // can be reached, whatever the mirror says).
  // A writer re-creates the catalog's derived index entries when they are
  // absent, and rewrites the mirror (and flushes) when it is absent or
  // differs from the catalog.
  static int Open(const std::string& path, bool writable, std::unique_ptr<Database>* out,
                  std::size_t cache_nodes = Pager::kDefaultCacheNodes,
                  ReadLock read_lock = ReadLock::kShared);

  ~Database();  // closes the file if still open (errors are lost: call Close)
  // Pager::Close: without `sync`, the caller syncs the file itself.
  int Close(bool sync = true);

  // ---- Tables --------------------------------------------------------------------
  // Adds a table; assigns table->id. Key numbers must be free in the file.
  // Updates the catalog mirror in the header region (written at the next
  // flush; no mirror when the catalog no longer fits, see catalog_mirror.h).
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
  // When the leaf where the records begin cannot be read (it also holds the
  // end of the catalog rows, just before them), the scan starts at record
  // number 1 instead, provided that key leads to another, readable leaf: the
  // unreadable one then ends before record 1 and held no record this API
  // writes (InsertAt refuses numbers below 1).
  using RecordVisitor = std::function<bool(int32_t number, int status, const Record* record)>;
  int ScanRecords(const RecordVisitor& visit);
  // Where a scan of the records stands: on the first chunk of record
  // `number`, entry `index` of leaf `leaf`.
  struct ScanPlace {
    bool known = false;
    int32_t number = 0;
    uint32_t leaf = kNoNode;
    int index = -1;
    bool operator==(const ScanPlace&) const = default;
  };
  // What a scan of part of the records does besides visiting them.
  struct ScanBounds {
    int32_t from = INT32_MIN;  // the first record number; INT32_MIN: as ScanRecords begins
    // Asked once, when the scan first stands on a record numbered `pause_at`
    // or higher, before it reads it: where it stands, and where it reads
    // that record's chunks from. True ends the scan there (kOk).
    int64_t pause_at = INT64_MAX;
    std::function<bool(const ScanPlace& at, const ScanPlace& read_from)> end_here;
    // When given, set to the same two for the first record the scan reads.
    ScanPlace* first_at = nullptr;
    ScanPlace* first_read_from = nullptr;
  };
  // ScanRecords of a file opened read-only, within `bounds`. Two scans that
  // stand on the same record at the same place and read it from the same
  // place go on alike from there.
  int ScanRecordRange(const ScanBounds& bounds, const RecordVisitor& visit);
  // The payload of record `number`, as stored, while ScanRecords on a file
  // opened read-only visits it; null otherwise.
  const std::string* read_payload(int32_t number) const {
    return payload_of_ == number ? &scan_payload_ : nullptr;
  }
  // Visits one index's entries in key order.
  using KeyVisitor = std::function<bool(const std::string& key, int32_t number)>;
  int ScanIndex(uint8_t key_number, const KeyVisitor& visit);
  // Visits one table's records in the order of its first unique index (its
  // primary key), or in record-number order when it has none.
  int ScanTable(const Table& table, const RecordVisitor& visit);

  // ---- Bulk load -----------------------------------------------------------------
  // For a new file filled from another one. Between BeginBulkLoad and
  // EndBulkLoad, InsertAt checks each record as always but collects its
  // chunks and index keys (in bounded memory, runs spilled to an unnamed file
  // beside this one) instead of searching the tree: it does not look for a
  // record number or a unique key that is taken already. The caller hands
  // each record number once and only records whose unique keys are free.
  // EndBulkLoad writes everything in key order, every node packed full;
  // `keep_going` is asked every few thousand entries (false: kErrCancelled).
  // `like`, when given, is a file expected to hold the same record and index
  // entries (the source of a copy that keeps record numbers and key
  // numbers): its stored entries stand in for the sort wherever they match
  // (BulkLoad in bulk_load.h); it must stay open and unchanged until
  // EndBulkLoad returns. `renumber`, with a `like`, is for a copy that gives
  // the records new numbers: like's number -> the new one (bulk_load.h); the
  // caller fills it as the records go in and keeps it until EndBulkLoad.
  // `survey_now`, with a `like` and no `renumber`: like's stored entries are
  // surveyed on a second thread from now on, while the caller hands the
  // records in (BulkLoad::SurveyEarly).
  int BeginBulkLoad(Database* like = nullptr, const Renumbering* renumber = nullptr,
                    bool survey_now = false);
  // True when the file holds no record and no index entry (tables at most).
  bool HoldsNoRecords();
  // `rederive` is called, with a `like`, when some entries differ from its:
  // it hands every record again to Rederive (those it handed to InsertAt
  // and nothing else).
  int EndBulkLoad(const std::function<bool()>& keep_going,
                  const std::function<int()>& rederive = nullptr);
  int Rederive(int32_t number, uint32_t table_id, const std::vector<Value>& values);
  // For a bulk load begun before the file's tables exist, so that a copy
  // can derive each record's entries in the pass that lists its source:
  // collects record `number`'s entries as InsertAt would under `table` (the
  // definition the file's table of that id will have) but does not count
  // the record; CountBulkRecord counts it once it is known to be kept.
  // `payload`, when given, is the payload that `values` were decoded from
  // under `table` (read_payload), which spares encoding them again.
  int DeriveAhead(int32_t number, const Table& table, const std::vector<Value>& values,
                  const std::string* payload = nullptr);
  // The entries a bulk load collects for record `number` of `table`, whose
  // `values` were decoded from `payload`, handed to `add` (the chunks first,
  // then one entry per index); the index keys in *keys, one per index of the
  // table. Nothing is handed when a key cannot be made. Touches nothing but
  // its arguments: any thread may derive entries for its own `add`.
  using EntryAdder =
      std::function<int(const EntryKey& key, uint8_t flags, const uint8_t* data, int length)>;
  static int DeriveEntries(int32_t number, const Table& table, const std::vector<Value>& values,
                           const std::string& payload, std::vector<std::string>* keys,
                           const EntryAdder& add);
  // Adds fingerprints of entries derived apart (DeriveEntries into
  // FingerprintDerived) to those of the bulk load, as if it had taken them;
  // false when it does not only fingerprint its entries.
  bool AbsorbDerived(const FingerprintsByKey& derived) {
    return bulk_ != nullptr && bulk_->AbsorbDerived(derived);
  }
  void CountBulkRecord(int32_t number);
  // The survey of like's stored entries that BeginBulkLoad with `survey_now`
  // started, once it is done (this waits for it); null without one.
  const StoredSurvey* LikeSurvey() { return bulk_ ? bulk_->EarlySurveyDone() : nullptr; }
  // The fingerprints of the entries the bulk load has taken so far, when it
  // only fingerprints them (BulkLoad::derived); null otherwise.
  const FingerprintsByKey* DerivedFingerprints() const {
    return bulk_ ? bulk_->derived() : nullptr;
  }
  // The index keys of the record the last DeriveAhead took, when it returned
  // 0: one per index of its table, in the table's order, until the next write.
  const std::vector<std::string>& derived_keys() const { return bulk_keys_; }
  // Drops a bulk load and every entry it collected.
  void AbandonBulkLoad() { bulk_.reset(); }
  // For a bulk load with a `like` whose entries so far were collected under
  // like's record numbers: from here on the records are numbered anew as
  // `renumber` says (BulkLoad::RenumberWhenWriting).
  void RenumberBulkLoad(const Renumbering* renumber, bool surveyed_order_holds) {
    if (bulk_) bulk_->RenumberWhenWriting(renumber, surveyed_order_holds);
  }

  // Walks the whole file and returns every inconsistency found, in the order
  // found (at most about 200, then one kOmitted); empty = clean.
  // Includes the catalog mirror: damaged, or different from the leaf rows, is
  // a finding; absent is not (files older than the mirror, or a catalog too
  // large for it).
  // Memory: a byte per node (five when one window holds the file), 20 bytes
  // per node of a window of `window_nodes` (10 MiB by default), and up to
  // `separator_bytes` of copies of the keys that bound the window's leaves
  // (past them, a leaf's bounds are read from the node cache): a larger file
  // is read a window at a time, its internal nodes walked again for each
  // window and once more for the leaf chain. The findings depend on neither.
  static constexpr uint32_t kVerifyWindowNodes = 1u << 19;
  static constexpr std::size_t kVerifySeparatorBytes = std::size_t(8) << 20;
  std::vector<Finding> Verify(uint32_t window_nodes = kVerifyWindowNodes,
                              std::size_t separator_bytes = kVerifySeparatorBytes);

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
  // Writes catalog_rows_ as the mirror into the header region (memory only).
  void WriteMirror();
  // After a writable open: rewrites the mirror when it does not match the
  // catalog; *changed tells whether the region changed.
  void RefreshMirror(bool* changed);
  // Findings about the two copies of the catalog (verify.cc).
  std::vector<Finding> CheckCatalogCopies();
  // Adds the table's catalog keys for catalog row `row`; keys already there are kept.
  int AddCatalogKeys(const Table& table, int32_t row);
  int WriteChunks(int key_number, int32_t number, const std::string& payload);
  int EraseChunks(int key_number, int32_t number, int chunks);
  int ReadChunks(int key_number, int32_t number, std::string* payload, int* chunks);
  // Decodes the payload read for record `number` into *record.
  int DecodeRead(int32_t number, const std::string& payload, Record* record) const;
  // Get for a reader whose scan cursor stands on record `number`'s first
  // entry (`at_in_order`: in a leaf whose entries rise); *payload is scratch.
  int GetAt(int32_t number, const Tree::Cursor& at, bool at_in_order, std::string* payload,
            Record* record);
  // ScanRecordRange of every record.
  int ScanRecordsReading(const RecordVisitor& visit) { return ScanRecordRange({}, visit); }
  // Where GetAt, the scan standing at `at`, reads record `number`'s chunks from.
  ScanPlace ReadPlace(int32_t number, const Tree::Cursor& at, bool at_in_order);
  int CheckUnique(const Table& table, const std::vector<Value>& values, int32_t self);
  // Adds record `number`'s key in every index of `table`; all or nothing.
  int AddIndexKeys(const Table& table, const std::vector<Value>& values, int32_t number);
  // Erases record `number`'s key from every index, going on past a failure;
  // returns the first failure.
  int EraseIndexKeys(const Table& table, const std::vector<Value>& values, int32_t number);
  // Checks a record before it is written: its payload, every index key and
  // the unique keys (a record may hold its own keys: `self`).
  int Prepare(const Table& table, const std::vector<Value>& values, int32_t self,
              std::string* payload);
  // Writes a prepared record's chunks and index keys; all or nothing.
  int Write(int32_t number, const Table& table, const std::vector<Value>& values,
            const std::string& payload);
  int Store(int32_t number, const Table& table, const std::vector<Value>& values);
  // The opening of a Delete or an Update of record `number`: refuses a
  // read-only file and reads the record into *old, with its table and the
  // number of chunks its payload takes as encoded now (what the erase of its
  // chunks goes by).
  int ReadForChange(int32_t number, Record* old, const Table** table, int* old_chunks);

  int BulkWrite(int32_t number, const Table& table, const std::vector<Value>& values,
                const std::string& payload);

  std::unique_ptr<Pager> pager_;
  Tree tree_;
  std::unique_ptr<BulkLoad> bulk_;  // collects the writes of a bulk load, or none
  Tree::Cursor read_cursor_;        // where a reader's last Get left off
  static constexpr int64_t kNoPayload = INT64_MIN;
  std::string scan_payload_;            // a reader's scan's last record payload
  int64_t payload_of_ = kNoPayload;     // the record it is of while it is visited
  std::vector<std::string> bulk_keys_;  // a bulk write's index keys, kept between records
  std::vector<Table> tables_;
  // The catalog rows of tables_, byte for byte as stored (the mirror's rows).
  std::map<uint32_t, std::string> catalog_rows_;
  uint32_t mirror_generation_ = 0;  // of the last mirror written or read
};

}  // namespace zem::btree
