/*
 * Keeps typed tables, their records and their index keys in one tree file, with the catalog of
 * tables held in memory beside it. Open loads the catalog from the leaves, with the mirror in the
 * header region filling gaps, and a writable open then brings the mirror and the catalog's index
 * keys up to date. A changed record passes through Prepare, which checks without writing, and then
 * Write, which adds chunks before index keys and undoes them on failure. While a bulk load is
 * open, Store sends the same entries to the sorter instead, and EndBulkLoad puts them into the
 * tree. Reads find a record by number and let the table id in its payload choose the table to
 * decode with; scans of a read-only file share read_cursor_ to avoid repeated descents.
 */
#include "platform/btree/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"
#include "platform/btree/payload.h"
#include "platform/btree/tree_builder.h"
#include "platform/os/file_io.h"
#include "platform/os/path_names.h"

namespace zem::btree {
namespace {

// The key points into the string's bytes, so the string must outlive the EntryKey and stay
// unchanged meanwhile. Its length must fit in one byte.
EntryKey ExactKey(int key_number, const std::string& key, int32_t record) {
  return EntryKey{uint8_t(key_number), reinterpret_cast<const uint8_t*>(key.data()),
                  uint8_t(key.size()), record, 0};
}

// Copies the key bytes, so the result does not depend on where the cursor goes next.
std::string KeyString(const EntryKey& k) {
  return std::string(reinterpret_cast<const char*>(k.key), k.key_length);
}

}  // namespace

Database::Database(std::unique_ptr<Pager> pager) : pager_(std::move(pager)), tree_(pager_.get()) {}

Database::~Database() {
  // A destructor throws nothing: a close that runs out of memory is lost
  // like any other close error here.
  try {
    // Null after an explicit Close, which then leaves nothing to do here.
    if (pager_) pager_->Close();
  } catch (const std::bad_alloc&) {
  }
}

// The pager is given up whatever its close returned, so a second call gets kErrNotOpen. tree_ was
// built on that pager's address and must not be used afterwards.
int Database::Close(bool sync) {
  if (!pager_) return kErrNotOpen;
  int rc = pager_->Close(sync);
  pager_.reset();
  return rc;
}

int Database::Create(const std::string& path, const CreateOptions& options,
                     std::unique_ptr<Database>* out) {
  if (options.schema_name.size() > kCustomNameSize) return kErrBadArgument;
  uint8_t region[kHeaderRegionSize] = {};
  HeaderFields fields;
  // Any requested format other than 1 becomes 3.
  fields.format = options.format == 1 ? 1 : 3;
  fields.custom_length = kCustomHeaderSize;
  EncodeHeader(fields, region);
  if (options.custom_header) {
    const std::vector<uint8_t>& custom = *options.custom_header;
    if (custom.size() > kCustomHeaderSize) return kErrBadArgument;
    fields.custom_length = int32_t(custom.size());
    // Encoded a second time because custom_length now holds the caller's size instead of the full
    // one.
    EncodeHeader(fields, region);
    std::memcpy(region + kHdrCustom, custom.data(), custom.size());
  } else {
    // The region starts zeroed, so a name shorter than its field is followed by zero bytes.
    std::memcpy(region + kHdrCustom + kCustomName, options.schema_name.data(),
                options.schema_name.size());
    StoreLE32(region + kHdrCustom + kCustomSignature, kCustomSignatureValue);
    StoreLE16(region + kHdrCustom + kCustomVersion, kCustomVersionValue);
  }
  for (int k = 1; k <= kHeaderKeyTypeCount; ++k) region[kHdrKeyTypes + k] = options.key_types[k];
  // Set after the loop, so the catalog's own indexes stay composite whatever the caller's key
  // types say.
  region[kHdrKeyTypes + kKeyCatalogByColumn] = kKeyComposite;
  region[kHdrKeyTypes + kKeyCatalogByName] = kKeyComposite;
  // Nothing was there before (a create never replaces a file): a file found
  // after memory ran out is this call's, half made, and goes.
  struct stat st {};
  // Asked before Pager::Create, since afterwards the answer would no longer tell whose file it is.
  // lstat does not follow links, so a symbolic link counts as something already there.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  try {
    std::unique_ptr<Pager> pager;
    int rc = Pager::Create(path, region, &pager, options.cache_nodes);
    if (rc != kOk) return rc;
    out->reset(new Database(std::move(pager)));
  } catch (const std::bad_alloc&) {
    if (!existed) os::RemoveFile(path);
    throw;
  }
  return kOk;
}

int Database::Open(const std::string& path, bool writable, std::unique_ptr<Database>* out,
                   std::size_t cache_nodes, ReadLock read_lock) {
  std::unique_ptr<Pager> pager;
  int rc = Pager::Open(path, writable, &pager, cache_nodes, read_lock);
  if (rc != kOk) return rc;
  // The tree reads integers in this machine's order, so a file of the other order is turned away
  // before its first node is interpreted.
  if (!pager->native()) return kErrByteOrder;
  std::unique_ptr<Database> db(new Database(std::move(pager)));
  rc = db->LoadCatalog();
  // A reader leaves the file as it is. For a writer the order matters: RefreshMirror compares the
  // mirror with the rows LoadCatalog has just settled, and its change stays in the header region
  // until a flush.
  if (rc == kOk && writable) {
    bool mirror_changed = false;
    db->RefreshMirror(&mirror_changed);
    rc = db->RecreateCatalogKeys();
    if (rc == kOk && mirror_changed) rc = db->pager_->Flush();
  }
  if (rc != kOk) return rc;
  *out = std::move(db);
  return kOk;
}

int Database::ReadChunks(int key_number, int32_t number, std::string* payload, int* chunks) {
  return btree::ReadChunks(tree_, key_number, number, payload, chunks);
}

int Database::WriteChunks(int key_number, int32_t number, const std::string& payload) {
  return btree::WriteChunks(tree_, key_number, number, payload);
}

int Database::EraseChunks(int key_number, int32_t number, int chunks) {
  return btree::EraseChunks(tree_, key_number, number, chunks);
}

// Settles each table's row from up to three sources: the leaf walk, then a direct lookup for ids a
// stopped walk did not judge, then the mirror. If the walk stops after table 2 and the mirror
// holds 1 to 4, rows 1 and 2 come from the walk, while 3 and 4 are looked up and taken from the
// mirror if that fails.
int Database::LoadCatalog() {
  tables_.clear();
  catalog_rows_.clear();
  // Kept so that the next WriteMirror continues counting from the stored generation.
  mirror_generation_ = StoredMirrorGeneration(pager_->region());
  LeafCatalog leaf = ReadLeafCatalog(tree_);
  std::optional<CatalogMirror> mirror = ReadCatalogMirror(pager_->region());
  std::map<uint32_t, std::string> rows = std::move(leaf.rows);
  if (leaf.status != kOk && mirror) {
    // The mirror stands in for rows the leaves cannot deliver; it does not
    // make a file whose root cannot be read (nothing in it reachable) usable.
    pager_->BeginOperation();
    uint8_t* root = nullptr;
    int rc = pager_->Get(pager_->fields().root, &root);
    if (rc != kOk) return rc;
  }
  if (mirror) {
    for (auto& [id, row] : mirror->rows) {
      if (rows.count(id)) continue;  // the leaf row wins (database.h)
      // An id in `broken` has already been tried by the walk, so a second lookup is left out and
      // its mirror row is considered directly.
      if (leaf.status != kOk && !leaf.broken.count(id)) {
        // The walk stopped before this id: its leaf row may still be readable.
        std::string direct;
        if (ReadLeafCatalogRow(tree_, id, &direct) == kOk) {
          rows[id] = std::move(direct);
          continue;
        }
      }
      // A mirror row is held to the same test as a leaf row. One that fails is passed over, and an
      // id that is also broken in the leaves then fails the check below.
      if (CatalogRowValid(id, row)) rows[id] = std::move(row);
    }
  } else if (leaf.status != kOk) {
    return leaf.status;
  }
  // A table known to exist but readable from neither source fails the load; going on would make it
  // vanish without notice.
  for (const auto& [id, code] : leaf.broken) {
    if (!rows.count(id)) return kErrCorrupt;
  }
  // The map runs in id order, so tables_ ends up sorted by table id.
  for (auto& [id, row] : rows) {
    Table table;
    if (!CatalogRowValid(id, row, &table)) return kErrCorrupt;
    tables_.push_back(std::move(table));
  }
  catalog_rows_ = std::move(rows);
  return kOk;
}

// Rebuilds the whole mirror from catalog_rows_, which must therefore be up to date first. It
// changes the pager's header region and does not flush.
void Database::WriteMirror() {
  CatalogMirror mirror;
  mirror.generation = ++mirror_generation_;
  // Generation 0 is skipped when the counter wraps round.
  if (mirror.generation == 0) mirror.generation = mirror_generation_ = 1;
  mirror.rows.assign(catalog_rows_.begin(), catalog_rows_.end());
  WriteCatalogMirror(pager_->region(), mirror);  // false: no mirror, the area zeroed
}

// Rewrites the mirror only when its rows differ from the catalog in memory, so opening an
// unchanged file for writing causes no write on its account.
void Database::RefreshMirror(bool* changed) {
  *changed = false;
  uint8_t* region = pager_->region();
  CatalogMirror current;
  MirrorState state = InspectCatalogMirror(region, &current);
  CatalogMirror wanted;
  wanted.rows.assign(catalog_rows_.begin(), catalog_rows_.end());
  if (CatalogMirrorBlockSize(wanted) > kMirrorMaxBlock) {
    // Too large for a mirror: the area must be all zero.
    if (state != MirrorState::kAbsent) {
      ClearCatalogMirror(region);
      *changed = true;
    }
    return;
  }
  // Only rows are compared. The generation is left out because `wanted` never gets one.
  if (state == MirrorState::kValid && current.rows == wanted.rows) return;
  if (state == MirrorState::kAbsent && catalog_rows_.empty()) return;  // nothing to mirror
  WriteMirror();
  *changed = true;
}

// The entries carry no data: the key and the row's record number say it all. A duplicate counts as
// success, so running this over keys that are partly there fills in the rest.
int Database::AddCatalogKeys(const Table& table, int32_t row) {
  for (const auto& [key_number, key] : CatalogKeys(table)) {
    int rc = tree_.Insert(ExactKey(key_number, key, row), kFlagLast, nullptr, 0);
    if (rc != kOk && rc != kErrDuplicateKey) return rc;
  }
  return kOk;
}

int Database::RecreateCatalogKeys() {
  if (tables_.empty()) return kOk;
  Tree::Cursor cursor;
  int rc = tree_.Seek(KeyStart(kKeyCatalogByColumn), &cursor);
  if (rc != kOk) return rc;
  // The seek lands on the first entry at or after the by-column index. A single entry up to the
  // by-name index is taken as proof that the keys exist; they are not compared with the tables.
  if (cursor.valid() && cursor.key().key_number <= kKeyCatalogByName) return kOk;
  for (const Table& t : tables_) {
    rc = AddCatalogKeys(t, int32_t(t.id));
    if (rc != kOk) return rc;
  }
  return pager_->Flush();
}

// The result points into tables_ itself, so do not hold it across a call that changes the tables,
// such as CreateTable.
const Table* Database::FindTable(std::string_view name) const {
  for (const Table& t : tables_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Table* Database::TableById(uint32_t id) const {
  for (const Table& t : tables_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

int Database::CreateTable(Table* table) {
  if (!pager_->writable()) return kErrReadOnly;
  table->id = 1;
  // One above the highest id in use: tables 1 and 4 give 5, and the gap is not filled.
  for (const Table& t : tables_) table->id = std::max(table->id, t.id + 1);
  if (!TableDefinitionValid(*table) || FindTable(table->name) != nullptr) return kErrSchema;
  // A key number belongs to one index in the whole file, not one per table; FindByKey relies on
  // this by answering from the first index that has it.
  for (const Index& ix : table->indexes) {
    for (const Table& t : tables_) {
      for (const Index& other : t.indexes) {
        if (other.key_number == ix.key_number) return kErrSchema;
      }
    }
  }
  std::string row;
  EncodeTableRow(*table, &row);
  int rc = WriteChunks(kKeyCatalogRows, int32_t(table->id), row);
  if (rc != kOk) return rc;
  rc = AddCatalogKeys(*table, int32_t(table->id));
  if (rc != kOk) return rc;
  for (const Index& ix : table->indexes) {
    pager_->region()[kHdrKeyTypes + ix.key_number] = IndexKeyType(*table, ix);
  }
  // Memory follows only after the tree has accepted the row and its keys. The row must be in
  // catalog_rows_ before WriteMirror, which copies from there.
  tables_.push_back(*table);
  catalog_rows_[table->id] = row;
  WriteMirror();
  return kOk;
}

// `self` is the number of the record being written, whose own entries are no conflict. When record
// 7 is updated without changing its key, the entry (key, 7) is passed over, while (key, 9) gives
// kErrUniqueKey.
int Database::CheckUnique(const Table& table, const std::vector<Value>& values, int32_t self) {
  std::string key;
  for (const Index& ix : table.indexes) {
    if (!ix.unique) continue;
    int rc = EncodeIndexKey(table, ix, values, &key);
    if (rc != kOk) return rc;
    Tree::Cursor cursor;
    // Entries with equal keys are ordered by record number, so the lowest possible number lands
    // before all of them.
    rc = tree_.Seek(ExactKey(ix.key_number, key, INT32_MIN), &cursor);
    if (rc != kOk) return rc;
    while (cursor.valid()) {
      EntryKey k = cursor.key();
      if (k.key_number != ix.key_number || KeyString(k) != key) break;
      if (k.record != self) return kErrUniqueKey;
      rc = tree_.Next(&cursor);
      if (rc != kOk) return rc;
    }
  }
  return kOk;
}

// All keys or none: if index 2 fails, the keys of indexes 0 and 1 are erased again. The failing
// entry itself is left alone, since on a duplicate it was there before this call.
int Database::AddIndexKeys(const Table& table, const std::vector<Value>& values, int32_t number) {
  std::string key;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const Index& ix = table.indexes[i];
    int rc = EncodeIndexKey(table, ix, values, &key);
    if (rc == kOk) rc = tree_.Insert(ExactKey(ix.key_number, key, number), kFlagLast, nullptr, 0);
    if (rc != kOk) {
      for (std::size_t j = 0; j < i; ++j) {
        if (EncodeIndexKey(table, table.indexes[j], values, &key) == kOk) {
          tree_.Erase(ExactKey(table.indexes[j].key_number, key, number));
        }
      }
      return rc;
    }
  }
  return kOk;
}

// Carries on after a failure so that as many keys as possible go, and returns the first error.
int Database::EraseIndexKeys(const Table& table, const std::vector<Value>& values, int32_t number) {
  std::string key;
  int result = kOk;
  for (const Index& ix : table.indexes) {
    int rc = EncodeIndexKey(table, ix, values, &key);
    if (rc == kOk) rc = tree_.Erase(ExactKey(ix.key_number, key, number));
    if (rc != kOk && result == kOk) result = rc;
  }
  return result;
}

// Meets the errors of encoding and uniqueness while the tree is still untouched. The keys made in
// the loop are thrown away; it covers the non-unique indexes too, which CheckUnique skips.
int Database::Prepare(const Table& table, const std::vector<Value>& values, int32_t self,
                      std::string* payload) {
  int rc = EncodeRecord(table, values, payload);
  if (rc != kOk) return rc;
  std::string key;
  for (const Index& ix : table.indexes) {
    rc = EncodeIndexKey(table, ix, values, &key);
    if (rc != kOk) return rc;
  }
  return CheckUnique(table, values, self);
}

int Database::Write(int32_t number, const Table& table, const std::vector<Value>& values,
                    const std::string& payload) {
  int rc = WriteChunks(kKeyRecords, number, payload);
  if (rc != kOk) return rc;
  rc = AddIndexKeys(table, values, number);
  // AddIndexKeys has already taken back its own keys, so removing the chunks restores the state
  // before the call.
  if (rc != kOk) EraseChunks(kKeyRecords, number, ChunkCount(payload.size()));
  return rc;
}

int Database::Store(int32_t number, const Table& table, const std::vector<Value>& values) {
  std::string payload;
  // In a bulk load, earlier records are in the sorter and not yet in the tree, so a uniqueness
  // check against the tree would miss them. Repeated entries come to light when the sorted entries
  // are written.
  if (bulk_) {
    int rc = EncodeRecord(table, values, &payload);
    return rc == kOk ? BulkWrite(number, table, values, payload) : rc;
  }
  int rc = Prepare(table, values, number, &payload);
  return rc == kOk ? Write(number, table, values, payload) : rc;
}

// Turns one record into its entries, chunks first and then one entry per index, and passes each to
// `add`. The key bytes lie in *keys, which the next record overwrites, so `add` must be finished
// with them when it returns.
int Database::DeriveEntries(int32_t number, const Table& table, const std::vector<Value>& values,
                            const std::string& payload, std::vector<std::string>* keys,
                            const EntryAdder& add) {
  // Every key first: a record that cannot be indexed adds nothing. The
  // strings are kept from record to record.
  keys->resize(table.indexes.size());
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    // The payload was encoded from the values or decoded into them: they fit.
    int rc = EncodeIndexKey(table, table.indexes[i], values, &(*keys)[i], true);
    if (rc != kOk) return rc;
  }
  int rc = CutIntoChunks(kKeyRecords, number, payload, add);
  if (rc != kOk) return rc;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    rc = add(ExactKey(table.indexes[i].key_number, (*keys)[i], number), kFlagLast, nullptr, 0);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int Database::BulkWrite(int32_t number, const Table& table, const std::vector<Value>& values,
                        const std::string& payload) {
  BulkLoad& sorter = *bulk_;
  return DeriveEntries(number, table, values, payload, &bulk_keys_,
                       [&sorter](const EntryKey& key, uint8_t flags, const uint8_t* data,
                                 int length) { return sorter.Add(key, flags, data, length); });
}

// Two probes pass over the catalog's own entries, which a file with empty tables still has: one
// looks for index keys below the catalog's, the other for record chunks. A failed seek answers
// false, so an unreadable file is not taken for an empty one.
bool Database::HoldsNoRecords() {
  Tree::Cursor cursor;
  if (tree_.Seek(KeyStart(1), &cursor) != kOk) return false;
  if (cursor.valid() && cursor.key().key_number < kKeyCatalogByColumn) return false;
  if (tree_.Seek(KeyStart(kKeyRecords), &cursor) != kOk) return false;
  return !cursor.valid() || cursor.key().key_number != kKeyRecords;
}

int Database::BeginBulkLoad(Database* like, const Renumbering* renumber, bool survey_now) {
  if (!pager_->writable()) return kErrReadOnly;
  if (bulk_) return kErrBadArgument;
  // Starts as the file's full path and is cut down to its folder in place.
  std::string folder = pager_->path();
  os::NameStripFile(folder);
  bulk_ = std::make_unique<BulkLoad>(folder, like != nullptr ? &like->tree_ : nullptr, renumber);
  if (like != nullptr && survey_now) bulk_->SurveyEarly(like->pager_->path());
  return kOk;
}

int Database::EndBulkLoad(const std::function<bool()>& keep_going,
                          const std::function<int()>& rederive) {
  if (!bulk_) return kOk;
  // The caller handed every record number and unique key once: an entry
  // found twice means it did not, and the file would not be what it says.
  TreeBuilder builder(pager_.get());
  int rc = builder.Start();
  // The builder works on the pager directly and not through tree_, so what tree_ remembers of
  // earlier descents can no longer be relied on.
  tree_.ForgetDescents();
  if (rc == kErrBadArgument) {
    // A tree too large to take over gets the entries at its right edge.
    tree_.set_rising_inserts(true);
    rc = bulk_->Write([this](const uint8_t* e) { return tree_.InsertEntry(e); }, keep_going,
                      rederive);
    tree_.set_rising_inserts(false);
  } else if (rc == kOk) {
    rc = bulk_->Write(
        [&builder](const uint8_t* e) { return builder.Add(e); }, keep_going, rederive,
        [&builder](const uint8_t* entries, std::size_t bytes, int count, const uint8_t* last) {
          return builder.AddRun(entries, bytes, count, last);
        });
    // The builder is finished only once all entries have been accepted.
    if (rc == kOk) rc = builder.Finish();
  }
  // Dropped on failure as well, so a failed load cannot be resumed and later stores go to the tree
  // again.
  bulk_.reset();
  return rc;
}

// Adds the record's entries to the open load but leaves the header counts alone, unlike InsertAt.
// For a record already counted, that keeps it from being counted twice.
int Database::Rederive(int32_t number, uint32_t table_id, const std::vector<Value>& values) {
  const Table* table = TableById(table_id);
  if (!bulk_ || table == nullptr || number <= 0) return kErrBadArgument;
  return Store(number, *table, values);
}

// Leaves record_count and next_record alone; CountBulkRecord is the separate step for those. A
// payload the caller already has saves encoding the values again.
int Database::DeriveAhead(int32_t number, const Table& table, const std::vector<Value>& values,
                          const std::string* payload) {
  if (!bulk_ || number <= 0) return kErrBadArgument;
  // A payload that decodes to `values` is what encoding them gives again,
  // unless it is too large (then the encoding says so).
  if (payload != nullptr && payload->size() <= std::size_t(kMaxRecordSize))
    return BulkWrite(number, table, values, *payload);
  return Store(number, table, values);
}

void Database::CountBulkRecord(int32_t number) {
  HeaderFields& f = pager_->fields();
  ++f.record_count;
  // Keeps next_record above the highest number seen: with next_record 5, number 9 raises it to 10
  // and number 3 leaves it.
  if (number >= f.next_record) f.next_record = number + 1;
}

int Database::InsertAt(int32_t number, uint32_t table_id, const std::vector<Value>& values) {
  if (!pager_->writable()) return kErrReadOnly;
  if (number <= 0) return kErrBadArgument;
  const Table* table = TableById(table_id);
  if (table == nullptr) return kErrNotFound;
  // Looks in the tree for any chunk of this number. A bulk load skips this, as its records are not
  // in the tree yet.
  if (!bulk_) {
    Tree::Cursor cursor;
    int rc = tree_.Seek(EntryKey{kKeyRecords, nullptr, 0, number, 0}, &cursor);
    if (rc != kOk) return rc;
    if (cursor.valid() && cursor.key().key_number == kKeyRecords && cursor.key().record == number) {
      return kErrDuplicateKey;
    }
  }
  int rc = Store(number, *table, values);
  if (rc != kOk) return rc;
  CountBulkRecord(number);
  return kOk;
}

int Database::Insert(uint32_t table_id, const std::vector<Value>& values, int32_t* number) {
  // The floor of 1 covers a header field of 0 or less, which InsertAt would refuse.
  int32_t n = std::max<int32_t>(1, pager_->fields().next_record);
  int rc = InsertAt(n, table_id, values);
  if (rc == kOk && number != nullptr) *number = n;
  return rc;
}

// Can only raise the field. From 50, a call with 100 sets 100; a later call with 20 returns kOk
// and changes nothing.
int Database::SetNextRecord(int32_t next_record) {
  if (!pager_->writable()) return kErrReadOnly;
  HeaderFields& f = pager_->fields();
  if (next_record > f.next_record) f.next_record = next_record;
  return kOk;
}

int Database::Get(int32_t number, Record* record) {
  std::string payload;
  int chunks = 0;
  // A reader's file does not change under it: the next record is mostly in
  // the leaf the last one was read from.
  int rc = pager_->writable()
               ? ReadChunks(kKeyRecords, number, &payload, &chunks)
               : btree::ReadChunks(tree_, kKeyRecords, number, &payload, &chunks, &read_cursor_);
  return rc != kOk ? rc : DecodeRead(number, payload, record);
}

// The table id at the head of the payload chooses the table, so callers need just the number. A
// table missing from the catalog counts as corruption, not as an absent record.
int Database::DecodeRead(int32_t number, const std::string& payload, Record* record) const {
  uint32_t table_id = 0;
  if (!PayloadTableId(payload, &table_id)) return kErrCorrupt;
  const Table* table = TableById(table_id);
  if (table == nullptr || !DecodeRecord(*table, payload, &record->values)) return kErrCorrupt;
  record->number = number;
  record->table_id = table_id;
  return kOk;
}

// Does what Get does for a reader, for a scan whose cursor `at` already stands on the record. When
// the comparison below allows it, the search in the leaf is replaced by a move to the known index;
// otherwise it falls back to the ordinary near read.
int Database::GetAt(int32_t number, const Tree::Cursor& at, bool at_in_order, std::string* payload,
                    Record* record) {
  int chunks = 0;
  // Get's seek from where its cursor stands lands on `at` when that cursor
  // is in the same leaf, not past the record, and the leaf is in order:
  // every entry before `at` there orders below the record's first chunk.
  Tree::Cursor& cursor = read_cursor_;
  const EntryKey first{kKeyRecords, nullptr, 0, number, 0};
  int rc = kOk;
  if (at_in_order && cursor.valid() && cursor.leaf_number() == at.leaf_number() &&
      CompareKeys(cursor.key(), first) <= 0) {
    cursor.MoveInLeaf(at.index());
    rc = GatherChunks(tree_, kKeyRecords, number, payload, &chunks, &cursor);
  } else {
    rc = btree::ReadChunks(tree_, kKeyRecords, number, payload, &chunks, &cursor);
  }
  return rc != kOk ? rc : DecodeRead(number, *payload, record);
}

int Database::ReadForChange(int32_t number, Record* old, const Table** table, int* old_chunks) {
  if (!pager_->writable()) return kErrReadOnly;
  int rc = Get(number, old);
  if (rc != kOk) return rc;
  *table = TableById(old->table_id);  // Get found it
  std::string payload;
  // Get does not hand out the chunk count, so the values are encoded again to learn how many
  // chunks have to go.
  EncodeRecord(**table, old->values, &payload);
  *old_chunks = ChunkCount(payload.size());
  return kOk;
}

// Index keys and chunks are both attempted even if the first step fails, and the first error is
// returned. next_record stays, so Insert does not hand the number out again.
int Database::Delete(int32_t number) {
  Record old;
  const Table* table = nullptr;
  int chunks = 0;
  int rc = ReadForChange(number, &old, &table, &chunks);
  if (rc != kOk) return rc;
  rc = EraseIndexKeys(*table, old.values, number);
  int rc2 = EraseChunks(kKeyRecords, number, chunks);
  if (rc == kOk) rc = rc2;
  --pager_->fields().record_count;
  return rc;
}

int Database::Update(int32_t number, const std::vector<Value>& values) {
  Record old;
  const Table* found = nullptr;
  int old_chunks = 0;
  int rc = ReadForChange(number, &old, &found, &old_chunks);
  if (rc != kOk) return rc;
  const Table& table = *found;
  std::string payload;
  // Checked while the old record is still in place, so a value that does not fit or a key taken by
  // another record returns before anything is erased.
  rc = Prepare(table, values, number, &payload);
  if (rc != kOk) return rc;
  rc = EraseIndexKeys(table, old.values, number);
  if (rc == kOk) rc = EraseChunks(kKeyRecords, number, old_chunks);
  if (rc == kOk) rc = Write(number, table, values, payload);
  if (rc != kOk) {
    // Put the old record back so that a failed update changes nothing.
    EraseChunks(kKeyRecords, number, kMaxChunks);
    // How far the change got is not known here, so the keys of both versions are erased and their
    // results ignored; many will be absent. Old keys left in place would make the Store below fail
    // as duplicates.
    EraseIndexKeys(table, values, number);
    EraseIndexKeys(table, old.values, number);
    Store(number, table, old.values);
  }
  return rc;
}

int Database::FindByKey(uint8_t key_number, const std::vector<Value>& values,
                        std::vector<int32_t>* numbers) {
  numbers->clear();
  for (const Table& table : tables_) {
    for (const Index& ix : table.indexes) {
      if (ix.key_number != key_number) continue;
      if (values.size() != ix.columns.size()) return kErrBadArgument;
      std::string key;
      for (std::size_t j = 0; j < values.size(); ++j) {
        // The flag marks a key made of several columns. It must agree with how the index keys were
        // encoded, or the bytes would not match.
        if (!AppendKeyValue(table.columns[ix.columns[j]].type, values[j], values.size() > 1,
                            &key)) {
          return kErrBadArgument;
        }
      }
      Tree::Cursor cursor;
      int rc = tree_.Seek(ExactKey(key_number, key, INT32_MIN), &cursor);
      while (rc == kOk && cursor.valid()) {
        EntryKey k = cursor.key();
        if (k.key_number != key_number || KeyString(k) != key) break;
        numbers->push_back(k.record);
        rc = tree_.Next(&cursor);
      }
      // A known index without a match returns kOk and an empty list, while kErrNotFound means that
      // no table has this key number. The numbers come out in rising order.
      return rc;
    }
  }
  return kErrNotFound;
}

namespace {

// True when the entries of the cursor's leaf rise strictly; `checked` is the
// last leaf found so (a file read without writers keeps its leaves).
bool LeafInOrder(const Tree::Cursor& cursor, uint32_t* checked) {
  // A leaf found in order is checked once, not once per record. One out of order is not remembered
  // and is checked again for its next record.
  if (cursor.leaf_number() == *checked) return true;
  for (int i = 1; i < cursor.count_in_leaf(); ++i) {
    if (CompareKeys(KeyOfEntry(cursor.entry_in_leaf(i - 1)), KeyOfEntry(cursor.entry_in_leaf(i))) >=
        0) {
      return false;
    }
  }
  *checked = cursor.leaf_number();
  return true;
}

// For a leaf in order, from a cursor on an entry of record `number`: moves
// it to the first entry after the record's that the leaf holds, where a seek
// of the next record number from here would land; false when there is none.
bool StepPastRecord(int32_t number, Tree::Cursor* cursor) {
  for (int i = cursor->index() + 1; i < cursor->count_in_leaf(); ++i) {
    const EntryKey k = KeyOfEntry(cursor->entry_in_leaf(i));
    // The entry found may belong to another key number; the scan's own loop condition then ends
    // the scan.
    if (k.key_number != kKeyRecords || k.key_length != 0 || k.record != number) {
      cursor->MoveInLeaf(i);
      return true;
    }
  }
  return false;
}

}  // namespace

// Finds each next record by seeking number + 1, which passes over the remaining chunks of the
// current one. A record that cannot be read is still shown to `visit`, with its status and a null
// record, and the scan goes on.
int Database::ScanRecords(const RecordVisitor& visit) {
  if (!pager_->writable()) return ScanRecordsReading(visit);
  // Wider than a record number, so even INT32_MIN passes the first comparison.
  int64_t previous = INT64_MIN;
  Tree::Cursor cursor;
  int rc = tree_.Seek(KeyStart(kKeyRecords), &cursor);
  if (rc != kOk) {
    // The leaf before the first record key cannot be read (database.h): start
    // at record 1, which fails the same way when that leaf is the one to hold it.
    rc = tree_.Seek(EntryKey{kKeyRecords, nullptr, 0, 1, 0}, &cursor);
  }
  // A record's entries have an empty key; entries of the record key number
  // with key bytes (damage) sort after every one of them and are no records.
  while (rc == kOk && cursor.valid() && cursor.key().key_number == kKeyRecords &&
         cursor.key().key_length == 0) {
    int32_t number = cursor.key().record;
    // Also keeps a damaged tree from sending the scan round in circles.
    if (number <= previous) return kErrCorrupt;  // numbers rise in a sound tree
    previous = number;
    Record record;
    int status = Get(number, &record);
    if (!visit(number, status, status == kOk ? &record : nullptr)) return kOk;
    // number + 1 would overflow, and no higher record number can follow.
    if (number == INT32_MAX) break;
    // A reader's next record mostly starts in the leaf this one did.
    rc = tree_.Seek(EntryKey{kKeyRecords, nullptr, 0, number + 1, 0}, &cursor);
  }
  return rc;
}

// Tells where GetAt would start reading this record, without reading it. An empty ScanPlace means
// that the seek failed or found no entry.
Database::ScanPlace Database::ReadPlace(int32_t number, const Tree::Cursor& at, bool at_in_order) {
  // As GetAt and ReadChunks choose.
  const EntryKey first{kKeyRecords, nullptr, 0, number, 0};
  const Tree::Cursor& near = read_cursor_;
  if (at_in_order && near.valid() && near.leaf_number() == at.leaf_number() &&
      CompareKeys(near.key(), first) <= 0) {
    return ScanPlace{true, number, at.leaf_number(), at.index()};
  }
  // A copy takes the seek, so read_cursor_ stays where the real read will expect it.
  Tree::Cursor sought = near;
  if (tree_.SeekNear(first, &sought) != kOk || !sought.valid()) return ScanPlace{};
  return ScanPlace{true, number, sought.leaf_number(), sought.index()};
}

// Works only on a database opened for reading, since its cursors keep their leaves from one record
// to the next. With records 98, 99 and 103 and pause_at 100, end_here is asked once, at 103; if it
// answers true, the scan ends without visiting 103.
int Database::ScanRecordRange(const ScanBounds& bounds, const RecordVisitor& visit) {
  if (pager_->writable()) return kErrBadArgument;
  const int32_t from = bounds.from;
  int64_t previous = INT64_MIN;
  Tree::Cursor cursor;
  int rc = from == INT32_MIN ? tree_.Seek(KeyStart(kKeyRecords), &cursor)
                             : tree_.Seek(EntryKey{kKeyRecords, nullptr, 0, from, 0}, &cursor);
  // An unreadable leaf before the first record key: start at record 1 (as ScanRecords).
  if (rc != kOk && from == INT32_MIN)
    rc = tree_.Seek(EntryKey{kKeyRecords, nullptr, 0, 1, 0}, &cursor);
  uint32_t ordered_leaf = kNoNode;
  std::string& payload = scan_payload_;
  Record record;
  bool paused = false;
  // As ScanRecords, with the seeks that stay in an ordered leaf done as
  // steps within it: a reader's records mostly follow one another there.
  while (rc == kOk && cursor.valid() && cursor.key().key_number == kKeyRecords &&
         cursor.key().key_length == 0) {
    int32_t number = cursor.key().record;
    if (number <= previous) return kErrCorrupt;
    const bool in_order = LeafInOrder(cursor, &ordered_leaf);
    const ScanPlace at{true, number, cursor.leaf_number(), cursor.index()};
    if (!paused && number >= bounds.pause_at) {
      paused = true;
      if (bounds.end_here && bounds.end_here(at, ReadPlace(number, cursor, in_order))) return kOk;
    }
    // True for the first record only. The caller gets the same two places that end_here receives:
    // where the scan stands and where the read starts.
    if (previous == INT64_MIN) {
      if (bounds.first_at != nullptr) *bounds.first_at = at;
      if (bounds.first_read_from != nullptr)
        *bounds.first_read_from = ReadPlace(number, cursor, in_order);
    }
    previous = number;
    int status = GetAt(number, cursor, in_order, &payload, &record);
    // Names the record whose bytes scan_payload_ holds. It is valid only during the visit, because
    // the next GetAt reuses the buffer.
    payload_of_ = status == kOk ? int64_t(number) : kNoPayload;
    const bool go_on = visit(number, status, status == kOk ? &record : nullptr);
    payload_of_ = kNoPayload;
    if (!go_on) return kOk;
    if (number == INT32_MAX) break;
    // Stays in the leaf when that leaf is in order and holds a later entry; otherwise the tree is
    // searched for the next number.
    if (!in_order || !StepPastRecord(number, &cursor)) {
      rc = tree_.SeekNear(EntryKey{kKeyRecords, nullptr, 0, number + 1, 0}, &cursor);
    }
  }
  return rc;
}

// Visits entries in key order, and equal keys by record number. A visitor that returns false ends
// the scan with kOk. The cursor stays in use between visits, so the visitor must not change the
// tree.
int Database::ScanIndex(uint8_t key_number, const KeyVisitor& visit) {
  Tree::Cursor cursor;
  int rc = tree_.Seek(KeyStart(key_number), &cursor);
  while (rc == kOk && cursor.valid() && cursor.key().key_number == key_number) {
    if (!visit(KeyString(cursor.key()), cursor.key().record)) return kOk;
    rc = tree_.Next(&cursor);
  }
  return rc;
}

// Follows the table's first unique index, so records come in that key's order; a table without one
// is scanned in record number order.
int Database::ScanTable(const Table& table, const RecordVisitor& visit) {
  const Index* primary = nullptr;
  for (const Index& ix : table.indexes) {
    if (ix.unique) {
      primary = &ix;
      break;
    }
  }
  if (primary == nullptr) {
    return ScanRecords([&](int32_t number, int status, const Record* record) {
      // An unreadable record has no known table, so it is passed on although it may belong to
      // another one.
      if (status == kOk && record->table_id != table.id) return true;
      return visit(number, status, record);
    });
  }
  // All numbers are gathered first, so no index cursor is in use while `visit` runs. An index
  // entry whose record is gone reaches `visit` as kErrNotFound with a null record.
  std::vector<int32_t> numbers;
  int rc = ScanIndex(primary->key_number, [&](const std::string&, int32_t number) {
    numbers.push_back(number);
    return true;
  });
  if (rc != kOk) return rc;
  for (int32_t number : numbers) {
    Record record;
    int status = Get(number, &record);
    if (!visit(number, status, status == kOk ? &record : nullptr)) break;
  }
  return kOk;
}

}  // namespace zem::btree
