// QDBCopyDatabase: opens the source read-only, stages the destination in a
// new file beside it, transfers the schema and then the records table by
// table, and puts the staged file in place only when all of it succeeded.
//
// Reports, in order: phase 1 once; phase 2 for every source table (catalog
// order); phase 3 for every record, table by table, in record-number order;
// phase 5 while the new file is finished (only when the records were all
// handled); phase 4 once. Phases 1, 4 and 5 carry an empty table name.
//
// The destination decides how records land:
// - absent: a new file with the source's format, key types and custom
//   header; every record keeps its number. Needs the schema transfer
//   (without it there is nothing to copy into: status 133).
// - present: the records are merged. Its tables must match the source's by
//   name and columns; with the schema transfer, tables it lacks are created.
//   A record whose primary key is present updates that record, any other is
//   added under the destination's next record number.
#include "platform/dbcopy/copy_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/dbcopy/listing_half.h"
#include "platform/dbcopy/source_records.h"
#include "platform/dbcopy/staging_file.h"
#include "platform/dbcopy/unique_keys.h"
#include "platform/os/background_sync.h"
#include "platform/os/file_io.h"

namespace zem::dbcopy {
namespace {

using zem::btree::Database;
using zem::btree::Index;
using zem::btree::Record;
using zem::btree::Renumbering;
using zem::btree::Table;
using zem::btree::Value;

// Status of a failed phase-2 report: the table could not be created, or the
// destination's table of that name does not match.
constexpr uint16_t kSchemaStatus = 134;
// Status of a failed phase-4 report: the staged file could not be verified,
// moved into place or removed.
constexpr uint16_t kCleanupStatus = 135;

constexpr int kStagingAttempts = 100;
// Node caches. The source is read in record-number order, leaf after leaf,
// and so is the staged file when it is checked; an existing destination is
// only held for its lock. The staged file is filled at its right edge in
// bulk; a merge into records searches it, and 4096 nodes hold the upper
// levels of a tree of millions of records.
constexpr std::size_t kSourceCacheNodes = 2048;
constexpr std::size_t kHeldCacheNodes = 64;
constexpr std::size_t kNewFileCacheNodes = 4096;
const char kNoTable[] = "";
// Records handed again between two progress reports.
constexpr std::size_t kPollRecords = 4096;

bool ColumnsMatch(const Table& a, const Table& b) { return a.columns == b.columns; }

const Index* PrimaryKey(const Table& table) {
  for (const Index& ix : table.indexes) {
    if (ix.unique) return &ix;
  }
  return nullptr;
}

// Engine codes after which the staged file cannot be trusted any more: the
// copy is abandoned instead of skipping the record or table.
bool IsHardFailure(int rc) {
  switch (rc) {
    case zem::btree::kErrIo:
    case zem::btree::kErrDiskFull:
    case zem::btree::kErrNoMemory:
    case zem::btree::kErrChecksum:
    case zem::btree::kErrNodeRange:
    case zem::btree::kErrCorrupt:
    case zem::btree::kErrReadOnly:
    case zem::btree::kErrNotOpen:
      return true;
    default:
      return false;
  }
}

class Copier {
 public:
  explicit Copier(CopyControlBlock* block)
      : block_(block), source_path_(block->SourceName), destination_path_(block->DestinationName) {}
  ~Copier() { Discard(); }

  int Run() {
    int result = Open();
    if (result == 0) result = TransferSchema();
    if (result == 0) result = TransferRecords();
    // A table left out by a failed schema makes the copy incomplete: it is
    // never put in place, whatever the callback answered.
    if (result == 0 && schema_failed_) result = kCopySchemaFailed;
    bool cleanup_ok = true;
    if (result == 0) {
      result = Commit(&cleanup_ok);
      // A stop while finishing is no failed clean-up: the staged file goes.
      if (result != 0 && result != kCopyStopped) cleanup_ok = false;
    }
    if (result != 0) cleanup_ok = Discard() && cleanup_ok;
    existing_.reset();
    source_.reset();
    Report(COPY_PHASE_CLEANUP, cleanup_ok ? 0 : kCleanupStatus, kNoTable);
    return result;
  }

 private:
  // One table's way into the staged file.
  struct Target {
    uint32_t id = 0;  // table id in the staged file; 0: the table is skipped
    Table table;      // its definition there
  };

  // Sets the report fields and calls back; true to go on.
  bool Report(uint32_t phase, uint16_t status, const char* table_name) {
    block_->TableName = table_name;
    block_->Status = status;
    block_->Phase = phase;
    return block_->Callback(block_) != 0;
  }

  // Reports a step of finishing the new file; true to go on.
  bool Finishing(uint8_t step) {
    block_->Step = step;
    return Report(COPY_PHASE_FINISH, 0, kNoTable);
  }

  bool replace_wanted() const { return (block_->Options & kCopyReplaceDestination) != 0; }
  bool schema_wanted() const { return replace_wanted() || (block_->Options & kCopyNoSchema) == 0; }

  int Open() {
    int result = OpenSource();
    if (result == 0) result = OpenDestination();
    if (result == 0) {
      // The lists' spill files go where the new file is written.
      records_folder_ = os::FolderOf(staging_path_.empty() ? destination_path_ : staging_path_);
      records_.SpillInto(records_folder_);
      result = ListRecords();
    }
    bool go_on = Report(COPY_PHASE_INIT, OpenStatus(result), kNoTable);
    if (result == 0 && !go_on) result = kCopyStopped;
    return result;
  }

  // The status the INIT report carries for a result of Open(), which fails
  // only with kCopySourceFailed, kCopyDestinationFailed or kCopyNoMemory.
  static uint16_t OpenStatus(int result) {
    switch (result) {
      case 0:
        return 0;
      case kCopySourceFailed:
        return COPY_ERR_SOURCE_OPEN;
      case kCopyNoMemory:
        return kCopyNoMemory;
      default:
        return COPY_ERR_DEST_OPEN;
    }
  }

  // The copy's result for an engine call that failed: memory that ran out is
  // kCopyNoMemory whatever the call was for.
  static int Failed(int rc, int result) {
    return rc == zem::btree::kErrNoMemory ? kCopyNoMemory : result;
  }

  int OpenSource() {
    int rc = Database::Open(source_path_, false, &source_, kSourceCacheNodes);
    return rc == zem::btree::kOk ? 0 : Failed(rc, kCopySourceFailed);
  }

  // Lists the source's records. A file that can be filled in bulk (see
  // TransferRecords) needs the records that its unique indexes refuse: the
  // same pass collects the unique keys as the source defines them.
  int ListRecords() {
    bulk_ = !merge_ || target_->HoldsNoRecords();
    ReadableRecordVisitor collect;
    int collect_rc = zem::btree::kOk;
    if (bulk_) {
      for (const Table& table : source_->tables()) source_tables_[table.id] = &table;
      unique_keys_ = std::make_unique<UniqueKeyCollector>(
          source_tables_, os::FolderOf(staging_path_), &source_->tree());
      // The new file's entries are derived in this pass too, for tables that
      // turn out to be the source's (see TransferRecords), and the source's
      // stored entries are surveyed meanwhile, to be compared with them.
      derived_ahead_ = target_->BeginBulkLoad(source_.get(), nullptr, true) == zem::btree::kOk;
      collect = [this, &collect_rc](int32_t number, const Record& record) {
        // The unique keys the derivation encoded serve the collector too.
        const bool derived = derived_ahead_ && DeriveAhead(number, record);
        collect_rc =
            unique_keys_->Add(number, record, derived ? &target_->derived_keys() : nullptr);
        return collect_rc;
      };
    }
    int rc = bulk_ ? ListInHalves(collect) : ListSourceRecords(*source_, &records_, collect);
    if (rc == zem::btree::kOk) return 0;
    GiveUpDerivedAhead();
    if (collect_rc == zem::btree::kOk) return kCopySourceFailed;
    // A spill that failed says nothing of the source: list it again; the
    // keys are then collected as the copy needs them, or the bulk load is
    // given up.
    unique_keys_.reset();
    rc = ListSourceRecords(*source_, &records_);
    return rc == zem::btree::kOk ? 0 : kCopySourceFailed;
  }

  // ListSourceRecords with `collect`; the records from the middle number on
  // are listed on a second thread meanwhile when the source is large, and
  // taken from it when all of them were plain (ListingHalf).
  int ListInHalves(const ReadableRecordVisitor& collect) {
    SourceRecordLister lister(&records_);
    const int32_t middle = derived_ahead_ ? MiddleRecordNumber() : 0;
    std::unique_ptr<ListingHalf> upper;
    if (middle > 0) {
      // About half the records the header counts, less than the file has nodes for.
      const std::size_t expected =
          std::size_t(std::clamp<int64_t>(source_->pager().fields().record_count / 2 + 1, 0,
                                          int64_t(source_->pager().fields().node_count) * 64));
      upper = std::make_unique<ListingHalf>(ListingHalf::Setup{
          source_path_, middle, merge_, source_->next_record(), expected, records_folder_});
    }
    // The scan here pauses at the first record from the middle on. When the
    // other thread's scan began at that record, in the same place, and read
    // it from the same place, the rest would be listed here as it was there.
    Database::ScanBounds bounds;
    if (upper) {
      bounds.pause_at = middle;
      bounds.end_here = [&](const Database::ScanPlace& at, const Database::ScanPlace& read_from) {
        return upper->Wait() && at.known && read_from.known && upper->first_at() == at &&
               upper->first_read_from() == read_from && TakeUpperHalf(*upper, &lister);
      };
    }
    const int rc = lister.List(*source_, bounds, collect);
    upper.reset();
    if (rc != zem::btree::kOk) return rc;
    if (upper_failed_) return zem::btree::kErrIo;
    lister.Finish(*source_);
    return zem::btree::kOk;
  }

  // The number halfway between the source's first and last records, when
  // there are enough of them between to be worth a thread; 0 otherwise.
  int32_t MiddleRecordNumber() {
    constexpr int64_t kFewest = 20000;
    if (source_->pager().fields().record_count < kFewest) return 0;
    zem::btree::Tree& tree = source_->tree();
    zem::btree::Tree::Cursor first, last;
    const zem::btree::EntryKey after_records = zem::btree::KeyStart(zem::btree::kKeyRecords + 1);
    if (tree.Seek(zem::btree::KeyStart(zem::btree::kKeyRecords), &first) != zem::btree::kOk ||
        !first.valid() || first.key().key_number != zem::btree::kKeyRecords ||
        tree.SeekBefore(after_records, &last) != zem::btree::kOk || !last.valid() ||
        last.key().key_number != zem::btree::kKeyRecords) {
      return 0;
    }
    const int64_t low = std::max<int32_t>(first.key().record, 1);
    const int64_t high = last.key().record;
    if (high - low < kFewest) return 0;
    return int32_t(low + (high - low) / 2);
  }

  // Takes over what `upper` listed, as the listing here would have taken
  // those records; false (nothing taken) when the bulk load or the unique
  // keys could not take its results as theirs.
  bool TakeUpperHalf(const ListingHalf& upper, SourceRecordLister* lister) {
    if (!derived_ahead_ || unique_keys_ == nullptr || !unique_keys_->leaves_keys_to_derived() ||
        !target_->AbsorbDerived(upper.derived())) {
      return false;
    }
    for (std::size_t k = 0; k < upper.unique_keys().size(); ++k) {
      if (upper.unique_keys()[k] != 0)
        unique_keys_->LeaveToDerived(uint8_t(k), upper.unique_keys()[k]);
    }
    records_.ReserveRecords(upper.records().size());
    for (const SourceRecord& r : upper.records()) lister->Take(r);
    // Records taken cannot be listed again: a list that could not be read
    // whole ends the listing as failed.
    upper_failed_ = upper.records().status() != zem::btree::kOk;
    return true;
  }

  // Collects a listed record's entries in the new file as its copy would;
  // a record the copy would refuse is kept with its code. True when the
  // record's entries were all collected.
  bool DeriveAhead(int32_t number, const Record& record) {
    // A new file never takes a number past the source's (COPY_ERR_NUMBER);
    // a merge copies any number, but derives nothing for one below 1.
    if (!merge_ && number >= source_->next_record()) return false;
    if (merge_ && number <= 0) {
      GiveUpDerivedAhead();
      return false;
    }
    const int rc = target_->DeriveAhead(number, *source_->TableById(record.table_id), record.values,
                                        source_->read_payload(number));
    if (IsHardFailure(rc)) {
      GiveUpDerivedAhead();
    } else if (rc != zem::btree::kOk) {
      refused_ahead_[number] = rc;
    }
    return rc == zem::btree::kOk;
  }

  void GiveUpDerivedAhead() {
    if (derived_ahead_) target_->AbandonBulkLoad();
    derived_ahead_ = false;
    refused_ahead_.clear();
  }

  // Whether the entries derived while listing are the copy's: every table
  // went into a table of the same id and definition, and no record is
  // refused for a unique key. Else they are dropped and the copy derives
  // them as usual.
  bool KeepDerivedAhead(const std::set<int32_t>& refused, const Renumbering* renumber) {
    bool same = derived_ahead_ && bulk_ && refused.empty() && (!merge_ || renumber != nullptr);
    for (const Table& table : source_->tables()) {
      const Target& target = targets_[table.id];
      same = same && target.id == table.id && SameDefinition(table, target.table);
    }
    if (!same) GiveUpDerivedAhead();
    return same;
  }

  // True when no key number is an index of two of the source's tables.
  bool KeyNumbersOfOneTable() const {
    std::set<uint8_t> seen;
    for (const Table& table : source_->tables()) {
      for (const Index& ix : table.indexes) {
        if (!seen.insert(ix.key_number).second) return false;
      }
    }
    return true;
  }

  static bool SameDefinition(const Table& a, const Table& b) {
    return a.id == b.id && a.columns == b.columns && a.indexes == b.indexes;
  }

  int OpenDestination() {
    if (destination_path_.empty() || destination_path_.back() == '/') {
      return kCopyDestinationFailed;
    }
    struct stat st {};
    const bool exists = ::stat(destination_path_.c_str(), &st) == 0;
    if (exists && replace_wanted()) {
      replacing_ = true;
      return CreateNewDestination();
    }
    if (exists) {
      merge_ = true;
      return OpenExistingDestination(st.st_mode);
    }
    if (errno != ENOENT || !schema_wanted()) return kCopyDestinationFailed;
    return CreateNewDestination();
  }

  // Holds the destination read-only and alone for the whole copy (its
  // exclusive lock keeps writers, and a second merge into it, out until the
  // staged file has replaced it: two merges that both staged a copy would
  // each rename theirs into place, and the later would drop the records of
  // the earlier) and stages a copy of its bytes.
  int OpenExistingDestination(mode_t mode) {
    int rc = Database::Open(destination_path_, false, &existing_, kHeldCacheNodes,
                            zem::btree::ReadLock::kExclusive);
    if (rc != zem::btree::kOk) return Failed(rc, kCopyDestinationFailed);
    int fd = os::OpenFile(destination_path_, O_RDONLY);
    if (fd < 0) return kCopyDestinationFailed;
    try {
      rc = CreateStagingCopy(fd, destination_path_, mode, &staging_path_);
    } catch (...) {
      os::CloseFile(fd);
      throw;
    }
    os::CloseFile(fd);
    if (rc == ENOMEM) return kCopyNoMemory;
    if (rc != 0) return kCopyDestinationFailed;
    rc = Database::Open(staging_path_, true, &target_, kNewFileCacheNodes);
    if (rc != zem::btree::kOk) return Failed(rc, kCopyDestinationFailed);
    return 0;
  }

  int CreateNewDestination() {
    const uint8_t* header = source_->header_region();
    zem::btree::CreateOptions options;
    options.format = header[zem::btree::kHdrFormat] == 1 ? 1 : 3;
    int32_t custom_length = source_->pager().fields().custom_length;
    if (custom_length < 0 || custom_length > int32_t(zem::btree::kCustomHeaderSize)) {
      custom_length = int32_t(zem::btree::kCustomHeaderSize);
    }
    options.custom_header.emplace(header + zem::btree::kHdrCustom,
                                  header + zem::btree::kHdrCustom + custom_length);
    for (int k = 1; k <= zem::btree::kHeaderKeyTypeCount; ++k) {
      options.key_types[k] = header[zem::btree::kHdrKeyTypes + k];
    }
    // A new file is filled in key order at its right edge: a small cache
    // holds that edge.
    options.cache_nodes = kNewFileCacheNodes;
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      std::string path = StagingPath(destination_path_);
      int rc = Database::Create(path, options, &target_);
      if (rc == zem::btree::kOk) {
        staging_path_ = std::move(path);  // takes no memory: the file is never lost
        return 0;
      }
      struct stat st {};
      if (rc != zem::btree::kErrInUse || ::stat(path.c_str(), &st) != 0) {
        return Failed(rc, kCopyDestinationFailed);
      }
    }
    return kCopyDestinationFailed;
  }

  // Reports every source table's schema; a table whose schema fails is left
  // out of the record transfer when the callback lets the copy go on, and the
  // copy then ends without putting anything in place.
  int TransferSchema() {
    for (const Table& table : source_->tables()) {
      int rc = zem::btree::kOk;
      Target target;
      const Table* present = target_->FindTable(table.name);
      if (present != nullptr) {
        if (ColumnsMatch(*present, table)) target = {present->id, *present};
      } else if (schema_wanted()) {
        Table created = table;
        rc = target_->CreateTable(&created);
        if (rc == zem::btree::kOk) target = {created.id, created};
      }
      targets_[table.id] = target;
      if (target.id == 0) schema_failed_ = true;
      bool go_on =
          Report(COPY_PHASE_SCHEMA, target.id != 0 ? 0 : kSchemaStatus, table.name.c_str());
      if (IsHardFailure(rc)) return kCopySchemaFailed;
      if (!go_on) return kCopyStopped;
    }
    return 0;
  }

  int TransferRecords() {
    for (const auto& [table_id, count] : records_.TableCounts()) {
      if (source_->TableById(table_id) == nullptr) block_->Unplaced += uint32_t(count);
    }
    // Records with not one table to hold them: a copy would be an empty
    // database that passes for the result.
    if (source_->tables().empty() && block_->Unplaced > 0) return kCopySchemaFailed;
    std::set<int32_t> refused;
    if (bulk_) FindRefusedForBulkLoad(&refused);
    // A new file keeps the source's record numbers and key numbers: the
    // source's own sorted entries can stand in for the sort; so can they in
    // a merge, with the record numbers mapped to those the records get.
    const Renumbering* renumber = merge_ && bulk_ ? PrepareRenumbering() : nullptr;
    Database* like = !merge_ || renumber != nullptr ? source_.get() : nullptr;
    if (KeepDerivedAhead(refused, renumber)) {
      // A table's records get one rising stretch of new numbers.
      target_->RenumberBulkLoad(renumber, KeyNumbersOfOneTable());
    } else if (bulk_ && target_->BeginBulkLoad(like, renumber) != zem::btree::kOk) {
      return kCopyWriteFailed;
    }
    if (const int rc = CopyTables(refused); rc != 0) return rc;
    // A copy that misses a table is never put in place: nothing to finish.
    if (schema_failed_) return 0;
    return FinishTransfer(refused);
  }

  // The map from the source's record numbers to the merged file's, empty
  // until the records go in; null when the numbers are too sparse for a
  // table of them (the merge then sorts every entry).
  const Renumbering* PrepareRenumbering() {
    int32_t highest = 0;
    for (const SourceRecord& r : records_) highest = std::max(highest, r.number);
    if (records_.status() != zem::btree::kOk) return nullptr;  // the copy then fails
    constexpr std::size_t kSlack = 65536;
    if (std::size_t(highest) > 4 * records_.size() + kSlack) return nullptr;
    renumbered_.Prepare(highest);
    return &renumbered_;
  }

  // The number a copied record has in the new file; 0 when it was not copied.
  int32_t NewNumberOf(int32_t number) const {
    return merge_ ? renumbered_.NewNumber(number) : number;
  }

  // A new file, or one that holds no record yet, is filled in bulk: its
  // entries are sorted and written in key order at the end. The records a
  // unique index refuses are found first, as the bulk load does not search
  // for taken keys; a merge, where such a record would update another, and
  // a source whose records cannot all be read then take the usual way
  // (bulk_ is cleared).
  void FindRefusedForBulkLoad(std::set<int32_t>* refused) {
    TargetTables tables;
    bool as_listed = unique_keys_ != nullptr;
    for (const Table& table : source_->tables()) {
      const Target& target = targets_[table.id];
      if (target.id == 0) {
        as_listed = false;
      } else {
        tables[table.id] = &target.table;
        as_listed = as_listed && SameUniqueIndexes(table, target.table);
      }
    }
    // The keys collected while listing serve when every table goes into a
    // table with the same unique indexes; else they are collected again.
    // The source's own index entries are the keys when they match them;
    // else the keys are collected again.
    // The survey of the source's entries that runs while listing tells as
    // much when no two records share a key (it waits for the survey).
    const zem::btree::StoredSurvey* survey = derived_ahead_ ? target_->LikeSurvey() : nullptr;
    const zem::btree::FingerprintsByKey* derived =
        derived_ahead_ ? target_->DerivedFingerprints() : nullptr;
    int rc = as_listed ? unique_keys_->Finish(refused, survey, derived) : zem::btree::kErrNotFound;
    if (rc == zem::btree::kErrNotFound) {
      rc = FindRefusedByUniqueKeys(*source_, tables, os::FolderOf(staging_path_), refused);
    }
    unique_keys_.reset();
    if (rc != zem::btree::kOk || (merge_ && !refused->empty())) {
      bulk_ = false;
      refused->clear();
    }
  }

  // Copies the records table by table, reporting each; a record in
  // `refused` is reported refused without a try.
  int CopyTables(const std::set<int32_t>& refused) {
    for (const Table& table : source_->tables()) {
      const Target& target = targets_[table.id];
      if (target.id == 0) continue;
      // The list is walked once per table: a list per table would hold
      // another pointer per record.
      for (const SourceRecord& r : records_) {
        if (r.table_id != table.id) continue;
        int rc = zem::btree::kOk;
        bool replaced = false;
        uint16_t status =
            refused.count(r.number) != 0 ? COPY_ERR_ADD : CopyRecord(r, target, &rc, &replaced);
        block_->RecordNumber = r.number;
        block_->Replaced = replaced && status == 0 ? 1 : 0;
        bool go_on = Report(COPY_PHASE_RECORD, status, table.name.c_str());
        if (IsHardFailure(rc)) return kCopyWriteFailed;
        if (!go_on) return kCopyStopped;
      }
      if (records_.status() != zem::btree::kOk) return kCopyWriteFailed;
    }
    return 0;
  }

  // After every record went in: ends a bulk load, and gives a new file the
  // source's numbering and carried marks.
  int FinishTransfer(const std::set<int32_t>& refused) {
    if (!Finishing(kFinishWritingIndex)) return kCopyStopped;
    if (bulk_) {
      int rc = target_->EndBulkLoad([this] { return Finishing(kFinishWritingIndex); },
                                    [this, &refused] { return RederiveRecords(refused); });
      if (rc == zem::btree::kErrCancelled) return kCopyStopped;
      if (rc != zem::btree::kOk) return kCopyWriteFailed;
    }
    if (!merge_) {
      // A new file continues the source's numbering, even past deleted records.
      if (target_->SetNextRecord(source_->next_record()) != zem::btree::kOk) {
        return kCopyWriteFailed;
      }
      target_->pager().fields().carried = source_->pager().fields().carried;
    }
    return 0;
  }

  // Hands every record that went into the new file to it once more, for a
  // bulk load that needs their entries again (Database::EndBulkLoad).
  int RederiveRecords(const std::set<int32_t>& refused) {
    std::size_t handed = 0;
    for (const Table& table : source_->tables()) {
      const Target& target = targets_[table.id];
      if (target.id == 0) continue;
      for (const SourceRecord& r : records_) {
        if (r.table_id != table.id || r.status != zem::btree::kOk || refused.count(r.number) != 0 ||
            (!merge_ && r.number >= source_->next_record())) {
          continue;
        }
        const int32_t number = NewNumberOf(r.number);
        if (number == 0) continue;
        if (++handed % kPollRecords == 0 && !Finishing(kFinishWritingIndex))
          return zem::btree::kErrCancelled;
        Record record;
        if (source_->Get(r.number, &record) != zem::btree::kOk) continue;
        const int rc = target_->Rederive(number, target.id, record.values);
        if (IsHardFailure(rc)) return rc;
      }
      if (records_.status() != zem::btree::kOk) return records_.status();
    }
    return zem::btree::kOk;
  }

  // Copies one record and returns its report status; *rc receives the
  // destination's engine code, *replaced whether it updated a record there.
  uint16_t CopyRecord(const SourceRecord& r, const Target& target, int* rc, bool* replaced) {
    if (r.status != zem::btree::kOk) return COPY_ERR_READ;
    if (!merge_ && r.number >= source_->next_record()) return COPY_ERR_NUMBER;
    if (derived_ahead_) return TakeDerivedAhead(r, rc);
    Record record;
    if (source_->Get(r.number, &record) != zem::btree::kOk) return COPY_ERR_READ;
    if (!merge_) {
      *rc = target_->InsertAt(r.number, target.id, record.values);
      return *rc == zem::btree::kOk ? 0 : COPY_ERR_ADD;
    }
    // In bulk no record of the destination can hold the key (it had none,
    // and no two records of the source share a unique key).
    const Index* primary = bulk_ ? nullptr : PrimaryKey(target.table);
    if (primary != nullptr) {
      std::vector<Value> key;
      for (uint16_t column : primary->columns) key.push_back(record.values[column]);
      std::vector<int32_t> numbers;
      *rc = target_->FindByKey(primary->key_number, key, &numbers);
      if (*rc != zem::btree::kOk) return COPY_ERR_ADD;
      if (!numbers.empty()) {
        *replaced = true;
        *rc = target_->Update(numbers.front(), record.values);
        return *rc == zem::btree::kOk ? 0 : COPY_ERR_UPDATE;
      }
    }
    int32_t number = 0;
    *rc = target_->Insert(target.id, record.values, &number);
    if (*rc != zem::btree::kOk) return COPY_ERR_ADD;
    renumbered_.Note(r.number, number);
    return 0;
  }

  // The copy of a record whose entries were derived while listing: it is
  // counted (in a merge under the next number, as Insert gives it), or
  // refused with the code its derivation gave.
  uint16_t TakeDerivedAhead(const SourceRecord& r, int* rc) {
    if (const auto failed = refused_ahead_.find(r.number); failed != refused_ahead_.end()) {
      *rc = failed->second;
      return COPY_ERR_ADD;
    }
    if (!merge_) {
      target_->CountBulkRecord(r.number);
      return 0;
    }
    const int32_t number = std::max<int32_t>(1, target_->next_record());
    target_->CountBulkRecord(number);
    renumbered_.Note(r.number, number);
    return 0;
  }

  // Closes the staged file (flushed and synced), checks it in full and moves
  // it into place. A failure of the final folder sync leaves the copy in
  // place and only marks the clean-up as failed.
  int Commit(bool* cleanup_ok) {
    if (!Finishing(kFinishSyncing)) return kCopyStopped;
    // Written out whole; the disk takes it while it is checked, and it takes
    // its name only once both are done.
    int rc = target_->Close(false);
    target_.reset();
    if (rc != zem::btree::kOk) return kCopyWriteFailed;
    // The record list and the renumbering are done with: their memory goes
    // before the check takes its own.
    records_ = SourceRecordList();
    renumbered_ = Renumbering();
    os::BackgroundSync synced(staging_path_);
    if (!Finishing(kFinishChecking)) return kCopyStopped;
    std::unique_ptr<Database> check;
    rc = Database::Open(staging_path_, false, &check, kSourceCacheNodes);
    if (rc != zem::btree::kOk) return Failed(rc, kCopyWriteFailed);
    bool clean = check->Verify().empty();
    check.reset();
    if (!clean) return kCopyWriteFailed;
    if (!synced.Wait()) return kCopyWriteFailed;
    if (!Finishing(kFinishMoving)) return kCopyStopped;
    bool moved = false;
    try {
      rc = InstallStagingFile(staging_path_, destination_path_, merge_ || replacing_, &moved);
    } catch (const std::bad_alloc&) {
      // Memory ran out after the move, for the folder sync: the copy is in
      // place like one whose sync failed.
      if (!moved) throw;
      rc = ENOMEM;
    }
    if (!moved) return kCopyWriteFailed;
    staging_path_.clear();
    *cleanup_ok = rc == 0;
    return 0;
  }

  // Drops the staged file; false when it could not be removed.
  bool Discard() {
    target_.reset();
    if (staging_path_.empty()) return true;
    bool removed = os::RemoveFile(staging_path_) || errno == ENOENT;
    staging_path_.clear();
    return removed;
  }

  CopyControlBlock* block_;
  std::string source_path_;
  std::string destination_path_;
  std::unique_ptr<Database> source_;
  std::unique_ptr<Database> existing_;  // an existing destination, held read-only
  std::unique_ptr<Database> target_;    // the staged file
  std::string staging_path_;            // empty when there is no staged file
  bool merge_ = false;                  // the destination existed and is merged into
  bool replacing_ = false;              // the destination existed and is replaced
  bool bulk_ = false;                   // the staged file is filled in bulk
  bool schema_failed_ = false;          // a table's schema report failed
  SourceRecordList records_;
  std::string records_folder_;          // where the record lists keep what they do not hold
  bool upper_failed_ = false;           // the upper half's list was not read back whole
  std::map<uint32_t, Target> targets_;  // by source table id
  TargetTables source_tables_;          // the source's own definitions, by id
  std::unique_ptr<UniqueKeyCollector> unique_keys_;  // keys collected while listing
  Renumbering renumbered_;  // a bulk merge's source record number -> its new one
  // The new file's entries were derived while listing (and still stand);
  // the records whose derivation failed, with its code.
  bool derived_ahead_ = false;
  std::map<int32_t, int> refused_ahead_;
};

}  // namespace

int QDBCopyDatabase(CopyControlBlock* block) {
  if (block == nullptr || block->Size != sizeof(CopyControlBlock) || block->SourceName == nullptr ||
      block->DestinationName == nullptr || block->Callback == nullptr) {
    return kCopyBadBlock;
  }
  block->Unplaced = 0;
  // Whatever goes wrong inside ends as a failed copy; the staged file goes
  // with the copier, and the destination stays as it was.
  try {
    return Copier(block).Run();
  } catch (const std::bad_alloc&) {
    return kCopyNoMemory;
  } catch (...) {
    return kCopyWriteFailed;
  }
}

}  // namespace zem::dbcopy
