#include "platform/dbcopy/unique_keys.h"

#include <cstring>
#include <map>
#include <string>

#include "platform/btree/entry_sorter.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"

namespace zem::dbcopy {

using namespace zem::btree;

UniqueKeyCollector::UniqueKeyCollector(const TargetTables& tables, const std::string& folder,
                                       Tree* stored)
    : tables_(tables), keys_(folder), stored_(stored) {
  if (stored_ == nullptr) return;
  for (const auto& [id, table] : tables_) {
    for (const Index& ix : table->indexes) {
      if (ix.unique) fingerprints_[ix.key_number];
    }
  }
}

int UniqueKeyCollector::Add(int32_t number, const Record& record,
                            const std::vector<std::string>* keys) {
  // Every unique key of every record, ordered by (index, key, record): the
  // records sharing a key then stand next to each other, first one first.
  auto it = tables_.find(record.table_id);
  if (it == tables_.end()) return kOk;
  const std::vector<Index>& indexes = it->second->indexes;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const Index& ix = indexes[i];
    if (!ix.unique) continue;
    if (keys == nullptr && EncodeIndexKey(*it->second, ix, record.values, &key_) != kOk) continue;
    const std::string& key = keys != nullptr ? (*keys)[i] : key_;
    EntryKey k{ix.key_number, reinterpret_cast<const uint8_t*>(key.data()), uint8_t(key.size()),
               number, 0};
    if (stored_ != nullptr && keys != nullptr) {
      ++left_to_derived_[ix.key_number];  // the bulk load fingerprints its entry
      continue;
    }
    if (stored_ != nullptr) {
      uint8_t entry[kEntryBuffer];
      if (BuildEntry(entry, k, kFlagLast, nullptr, 0) < 0) return kErrKeyTooLong;
      fingerprints_[ix.key_number].AddEntry(entry);
      continue;
    }
    int rc = keys_.Add(k, kFlagLast, nullptr, 0);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int FindRefusedByUniqueKeys(Database& source, const TargetTables& tables, const std::string& folder,
                            std::set<int32_t>* refused) {
  refused->clear();
  UniqueKeyCollector collector(tables, folder);
  int add_rc = kOk;
  int rc = source.ScanRecords([&](int32_t number, int status, const Record* record) {
    if (status != kOk || record == nullptr) return true;
    add_rc = collector.Add(number, *record);
    return add_rc == kOk;
  });
  if (add_rc != kOk) return add_rc;
  if (rc != kOk) return rc;  // records not seen: nothing can be said of them
  return collector.Finish(refused);
}

bool SameUniqueIndexes(const Table& a, const Table& b) {
  auto unique_columns = [](const Table& t) {
    std::vector<std::vector<uint16_t>> out;
    for (const Index& ix : t.indexes) {
      if (ix.unique) out.push_back(ix.columns);
    }
    return out;
  };
  if (unique_columns(a) != unique_columns(b) || a.columns.size() != b.columns.size()) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i].type != b.columns[i].type) return false;
  }
  return true;
}

bool UniqueKeyCollector::SurveyShowsNoSharedKey(const StoredSurvey& survey) const {
  if (stored_ == nullptr || survey.rc != kOk) return false;
  for (const auto& [key_number, derived] : fingerprints_) {
    const IndexFingerprint* stored = survey.stored[key_number].get();
    const bool same = stored != nullptr ? stored->Matches(derived) : derived.count() == 0;
    if (!same || survey.disordered[key_number] || survey.repeated[key_number]) return false;
  }
  return true;
}

int UniqueKeyCollector::TakeDerived(const FingerprintsByKey* derived) {
  for (auto& [key_number, fingerprint] : fingerprints_) {
    const uint64_t left = left_to_derived_[key_number];
    if (left == 0) continue;
    const IndexFingerprint* taken = derived != nullptr ? (*derived)[key_number].get() : nullptr;
    // The bulk load took every record's entries that Add took with keys,
    // and those of no other record.
    if (taken == nullptr || taken->count() != left) return kErrNotFound;
    fingerprint.Absorb(*taken);
  }
  return kOk;
}

int UniqueKeyCollector::Finish(std::set<int32_t>* refused, const StoredSurvey* survey,
                               const FingerprintsByKey* derived) {
  refused->clear();
  if (int rc = TakeDerived(derived); rc != kOk) return rc;
  if (survey != nullptr && SurveyShowsNoSharedKey(*survey)) return kOk;
  // The records of each group of records sharing a key.
  std::map<int32_t, std::vector<int>> groups_of;  // record number -> groups it is in
  int group = -1;
  uint8_t previous[kEntryBuffer];  // the previous entry's key bytes
  std::size_t previous_length = 0;
  uint8_t previous_index = 0;
  int32_t previous_at = 0;
  bool have_previous = false;
  bool in_group = false;  // the previous record is in the group being filled
  const KeyVisitor visit = [&](const uint8_t* e) {
    const EntryKey k = KeyOfEntry(e);
    if (have_previous && k.key_number == previous_index && k.key_length == previous_length &&
        std::memcmp(k.key, previous, previous_length) == 0) {
      if (!in_group) {
        groups_of[previous_at].push_back(++group);
        in_group = true;
      }
      groups_of[k.record].push_back(group);
    } else {
      in_group = false;
    }
    std::memcpy(previous, k.key, k.key_length);
    previous_length = k.key_length;
    previous_index = k.key_number;
    previous_at = k.record;
    have_previous = true;
    return kOk;
  };
  const int rc = stored_ != nullptr ? VisitStored(visit) : keys_.Drain(visit, nullptr, nullptr);
  if (rc != kOk) return rc;
  // One by one in record-number order: a record whose key a kept record
  // holds is refused; a kept record holds all its keys.
  std::vector<bool> taken(std::size_t(group + 1), false);
  for (const auto& [number, groups] : groups_of) {
    bool blocked = false;
    for (int g : groups) blocked = blocked || taken[std::size_t(g)];
    if (blocked) {
      refused->insert(number);
    } else {
      for (int g : groups) taken[std::size_t(g)] = true;
    }
  }
  return kOk;
}

int UniqueKeyCollector::VisitStored(const KeyVisitor& visit) {
  for (auto& [key_number, derived] : fingerprints_) {
    IndexFingerprint found;
    Tree::Cursor cursor;
    uint8_t previous[kEntryBuffer];
    bool have_previous = false;
    int rc = stored_->Seek(KeyStart(key_number), &cursor);
    while (rc == kOk && cursor.valid() && cursor.entry()[kEntryKeyNumber] == key_number) {
      const uint8_t* e = cursor.entry();
      // Out of order, the neighbours would not be the records sharing a key.
      if (have_previous && CompareKeys(KeyOfEntry(previous), KeyOfEntry(e)) >= 0)
        return kErrNotFound;
      std::copy(e, e + EntrySize(e), previous);
      have_previous = true;
      found.AddEntry(e);
      rc = visit(e);
      if (rc == kOk) rc = stored_->Next(&cursor);
    }
    if (rc != kOk || !found.Matches(derived)) return kErrNotFound;
  }
  return kOk;
}

}  // namespace zem::dbcopy
