/*
 * Cross-checks the records of a database file against its index entries, the header's counts and
 * the catalog's own keys. Leaves come in through AddLeaf, which decodes records lying whole in one
 * leaf and sums stored index entries into fingerprints; the rest go on the through_tree_ list.
 * Shares fed apart are merged with Absorb before any checking starts. CheckRecords must then run
 * before CheckIndexes, because the listed records add their derived keys only there, and without
 * them sound indexes would differ. Only the Check steps and their helpers write findings; feeding
 * leaves touches just the object's own state.
 */
#include "platform/btree/verify_records.h"

#include <algorithm>
#include <set>

#include "platform/btree/catalog_rows.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"
#include "platform/btree/payload.h"

namespace zem::btree {

RecordIndexCheck::RecordIndexCheck(Database& db, Findings& findings)
    : db_(db), findings_(findings) {
  for (const Table& table : db_.tables()) {
    TableState state;
    state.table = &table;
    // One fingerprint per index, by position in table.indexes, whereas stored_ is addressed by key
    // number. The state points at the table instead of copying it, so the database's table list
    // must stay put while this object lives.
    state.derived.resize(table.indexes.size());
    for (const Index& ix : table.indexes) {
      if (!stored_[ix.key_number]) stored_[ix.key_number] = std::make_unique<IndexFingerprint>();
    }
    tables_.push_back(std::move(state));
  }
}

std::unique_ptr<RecordIndexCheck> RecordIndexCheck::NewShare() const {
  return std::make_unique<RecordIndexCheck>(db_, findings_);
}

// Tables, index positions and key numbers are paired by subscript, which works because both sides
// were constructed from the same table list.
void RecordIndexCheck::Absorb(const RecordIndexCheck& share) {
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    TableState& state = tables_[t];
    const TableState& other = share.tables_[t];
    state.records += other.records;
    for (std::size_t p = 0; p < state.derived.size(); ++p)
      state.derived[p].Absorb(other.derived[p]);
  }
  for (std::size_t k = 0; k < stored_.size(); ++k) {
    stored_count_[k] += share.stored_count_[k];
    if (stored_[k]) stored_[k]->Absorb(*share.stored_[k]);
  }
  records_ += share.records_;
  highest_ = std::max(highest_, share.highest_);
  // A record split between leaves of two shares is now listed twice; CheckRecords removes the
  // duplicate.
  through_tree_.insert(through_tree_.end(), share.through_tree_.begin(), share.through_tree_.end());
}

void RecordIndexCheck::AddLeaf(const uint8_t* node, const NodeLayout& layout, int count) {
  for (int i = 0; i < count;) {
    const uint8_t* e = layout.entry(node, i);
    const uint8_t k = e[kEntryKeyNumber];
    if (k == kKeyRecords) {
      i = AddRecordEntries(node, layout, count, i);
      continue;
    }
    // Counted even for key numbers without a fingerprint, which is how CheckIndexes later notices
    // entries that belong to no index.
    ++stored_count_[k];
    if (stored_[k])
      stored_[k]->Add(k, EntryKeyBytes(e), std::size_t(EntryKeyLength(e)), EntryRecord(e));
    ++i;
  }
}

int RecordIndexCheck::AddRecordEntries(const uint8_t* node, const NodeLayout& layout, int count,
                                       int first) {
  const int32_t number = EntryRecord(layout.entry(node, first));
  // Whole: chunks 0, 1, ... with empty keys, every one but the last full,
  // ended by the one flagged last, all in this leaf.
  bool whole = true;
  // A run starting with chunk 1 fails at once, since 1 differs from end - first, which is 0. A run
  // of full chunks 0 and 1 whose last chunk is in the next leaf stays whole but never sets ended.
  // The loop goes on after a failure so that the returned position still lies past this record's
  // run.
  bool ended = false;
  int end = first;
  for (; end < count; ++end) {
    const uint8_t* e = layout.entry(node, end);
    if (e[kEntryKeyNumber] != kKeyRecords || EntryRecord(e) != number) break;
    if (ended || EntryKeyLength(e) != 0 || (EntryFlags(e) & kChunkMask) != end - first) {
      whole = false;
    }
    if (EntryFlags(e) & kFlagLast) {
      ended = true;
    } else if (EntryDataLength(e) != kMaxKeyPlusData) {
      whole = false;
    }
  }
  // Done before the record can be deferred, because CheckRecords does not raise highest_ for the
  // records it reads.
  highest_ = std::max(highest_, number);
  if (!whole || !ended) {
    through_tree_.push_back(number);
    return end;
  }
  payload_.clear();
  for (int i = first; i < end; ++i) {
    const uint8_t* e = layout.entry(node, i);
    payload_.append(reinterpret_cast<const char*>(EntryData(e)), std::size_t(EntryDataLength(e)));
  }
  uint32_t table_id = 0;
  TableState* state = PayloadTableId(payload_, &table_id) ? StateOf(table_id) : nullptr;
  if (state == nullptr || !DecodeRecord(*state->table, payload_, &values_)) {
    through_tree_.push_back(number);  // Get tells why it does not decode
    return end;
  }
  // Reached only by records that were not deferred; the deferred ones are counted in CheckRecords,
  // so none counts twice.
  ++records_;
  AddRecordKeys(*state, values_, number);
  return end;
}

RecordIndexCheck::TableState* RecordIndexCheck::StateOf(uint32_t table_id) {
  // The cached pointer stays valid because tables_ is not resized after construction.
  if (last_state_ != nullptr && last_state_->table->id == table_id) return last_state_;
  for (TableState& state : tables_) {
    if (state.table->id == table_id) return last_state_ = &state;
  }
  return nullptr;
}

void RecordIndexCheck::AddRecordKeys(TableState& state, const std::vector<Value>& values,
                                     int32_t number) {
  ++state.records;
  const Table& table = *state.table;
  for (std::size_t p = 0; p < table.indexes.size(); ++p) {
    const Index& ix = table.indexes[p];
    // A key that cannot be derived matches no entry: left out, any entry
    // the index holds for the record then shows as a mismatch.
    if (EncodeIndexKey(table, ix, values, &key_) != kOk) continue;
    state.derived[p].Add(ix.key_number, reinterpret_cast<const uint8_t*>(key_.data()), key_.size(),
                         number);
  }
}

void RecordIndexCheck::CheckRecords() {
  // Sorting brings duplicates together for unique, and puts the findings in record order whatever
  // order the leaves were fed in.
  std::sort(through_tree_.begin(), through_tree_.end());
  through_tree_.erase(std::unique(through_tree_.begin(), through_tree_.end()), through_tree_.end());
  for (int32_t number : through_tree_) {
    // An unreadable record still counts towards the header's total but not towards its table. If
    // one of 3000 records loses a middle chunk, the header's count agrees, while each index shows
    // 3000 entries for 2999 records.
    ++records_;
    Record record;
    int status = db_.Get(number, &record);
    TableState* state = status == kOk ? StateOf(record.table_id) : nullptr;
    if (state == nullptr) {
      findings_.Add(RecordFinding(FindingKind::kRecord, number), "record %d: %s", number,
                    ErrorText(status == kOk ? kErrCorrupt : status));
    } else {
      AddRecordKeys(*state, record.values, number);
    }
  }
  const HeaderFields& f = db_.pager().fields();
  if (records_ != f.record_count) {
    findings_.Add(FindingOf(FindingKind::kHeader),
                  "header: record count %d, the file holds %d records", f.record_count, records_);
  }
  // With no records highest_ is still 0 and proves nothing. Otherwise a highest record of 3000
  // needs a next number of at least 3001.
  if (records_ > 0 && highest_ >= f.next_record) {
    findings_.Add(FindingOf(FindingKind::kHeader),
                  "header: next record number %d not above the highest record %d", f.next_record,
                  highest_);
  }
}

void RecordIndexCheck::CheckIndexes() {
  std::set<int> expected_keys{kKeyRecords, kKeyCatalogRows};
  for (TableState& state : tables_) {
    const Table& table = *state.table;
    for (std::size_t p = 0; p < table.indexes.size(); ++p) {
      const Index& ix = table.indexes[p];
      expected_keys.insert(ix.key_number);
      const IndexFingerprint& stored = *stored_[ix.key_number];
      const IndexFingerprint& derived = state.derived[p];
      // The count is compared even when the fingerprints agree, since a record whose key could not
      // be derived is missing from derived but included in state.records. It also reveals lost
      // entries, which a scan cannot meet: one erased of 3000 gives 2999 against 3000.
      const int32_t entries = derived.Matches(stored)
                                  ? int32_t(stored.count())
                                  : FindCulprits(table, ix, derived.DifferingBuckets(stored));
      if (entries != state.records) {
        findings_.Add(FindingOf(FindingKind::kIndex),
                      "index %d of table '%s': %d entries for %d records", ix.key_number,
                      table.name.c_str(), entries, state.records);
      }
    }
  }
  CheckCatalogKeys();
  // Entries under key numbers that nothing in the catalog explains.
  for (int k = 1; k <= kMaxKeyNumber; ++k) {
    // The two catalog keys are left out here because CheckCatalogKeys compares them in full.
    if (expected_keys.count(k) || k == kKeyCatalogByColumn || k == kKeyCatalogByName) continue;
    if (stored_count_[k] > 0)
      findings_.Add(FindingOf(FindingKind::kIndex),
                    "key %d: entries that no table's index explains", k);
  }
}

int32_t RecordIndexCheck::FindCulprits(const Table& table, const Index& ix,
                                       const std::vector<bool>& buckets) {
  int32_t entries = 0;
  std::string derived;
  int rc = db_.ScanIndex(ix.key_number, [&](const std::string& key, int32_t number) {
    // Counted ahead of the bucket test, so the result covers the whole index and not just the
    // entries looked up.
    ++entries;
    // A differing bucket can also hold sound entries; these pass both tests below without a
    // finding.
    if (!buckets[std::size_t(IndexFingerprint::BucketOf(number))]) return true;
    Record record;
    int status = db_.Get(number, &record);
    if (status != kOk || record.table_id != table.id) {
      findings_.Add(RecordFinding(FindingKind::kIndex, number),
                    "index %d: entry for missing record %d", ix.key_number, number);
    } else if (EncodeIndexKey(table, ix, record.values, &derived) != kOk || derived != key) {
      findings_.Add(RecordFinding(FindingKind::kIndex, number),
                    "index %d: entry of record %d does not match the record", ix.key_number,
                    number);
    }
    return true;
  });
  // After a failed scan the returned count covers only the entries reached, so the caller may
  // report a count mismatch as well.
  if (rc != kOk)
    findings_.Add(FindingOf(FindingKind::kIndex), "index %d: scan stopped: %s", ix.key_number,
                  ErrorText(rc));
  return entries;
}

void RecordIndexCheck::CheckCatalogKeys() {
  std::set<std::pair<int, std::string>> present;
  for (int k : {kKeyCatalogByColumn, kKeyCatalogByName}) {
    db_.ScanIndex(uint8_t(k), [&](const std::string& key, int32_t number) {
      // Key and number are joined, so key abc of table 7 becomes abc#7, and an entry with the
      // right key but the wrong table number still differs from the expected set.
      present.emplace(k, key + "#" + std::to_string(number));
      return true;
    });
  }
  if (present.empty()) return;  // derived entries may be absent; they are re-created on write
  std::set<std::pair<int, std::string>> expected;
  for (const Table& t : db_.tables()) {
    for (const auto& [key_number, key] : CatalogKeys(t)) {
      expected.emplace(key_number, key + "#" + std::to_string(t.id));
    }
  }
  if (present != expected)
    findings_.Add(FindingOf(FindingKind::kCatalog),
                  "catalog: its index entries do not match the table definitions");
}

}  // namespace zem::btree
