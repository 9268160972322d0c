// The records of a copy that a unique index refuses, found before the copy:
// so that the records can go into a new file without a search per key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/entry_sorter.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/btree/stored_entries.h"
#include "platform/btree/tree.h"

namespace zem::dbcopy {

// The destination's definition of each source table that the copy fills,
// by source table id; tables left out are absent.
using TargetTables = std::map<uint32_t, const btree::Table*>;

// Collects the unique keys of records handed to it one by one and then
// names the records that inserting them one by one, table by table in
// record-number order, would refuse because one of their unique keys (as
// `tables` defines them) is held by a record inserted before them. A refused
// record holds no key, so it blocks none. A key number belongs to one table,
// so records that share a key are of one table and their order is their
// numbers' order. Memory stays bounded: keys are sorted with spills beside
// `folder`.
class UniqueKeyCollector {
 public:
  // `stored`, when given, is the tree of the file the records come from
  // when `tables` are that file's own definitions: its index entries are the
  // keys to collect, already in order. The keys handed to Add are then only
  // fingerprinted, and Finish reads that tree's entries instead of sorting,
  // when they match.
  UniqueKeyCollector(const TargetTables& tables, const std::string& folder,
                     btree::Tree* stored = nullptr);
  // Takes a readable record's keys (records of tables not in `tables` are
  // ignored). Returns 0 or the engine code of a failed spill.
  // `keys`, when given, are the record's index keys as encoded already, one
  // per index of its table (Database::derived_keys), by a bulk load that
  // fingerprints their entries: with `stored`, the collector leaves the
  // fingerprints of those keys to it (see Finish).
  int Add(int32_t number, const btree::Record& record,
          const std::vector<std::string>* keys = nullptr);
  // As `count` keys of unique key number `key_number` handed to Add with
  // `keys` (by records derived elsewhere into the same bulk load).
  void LeaveToDerived(uint8_t key_number, uint64_t count) {
    if (stored_ != nullptr) left_to_derived_[key_number] += count;
  }
  // True when Add takes keys handed with `keys` so (with `stored`).
  bool leaves_keys_to_derived() const { return stored_ != nullptr; }
  // Fills *refused; the collector is empty afterwards. 0 or an engine code;
  // kErrNotFound when the stored entries differ from the keys handed in
  // (nothing is known then: the keys must be collected again, without
  // `stored`).
  // `survey`, when given, is a survey of the stored tree's entries as
  // stored: when it finds them in order, equal to the keys handed in and no
  // two sharing a key, nothing is refused and the tree is not read again.
  // `derived` is the bulk load's fingerprints (Database::DerivedFingerprints)
  // that hold the keys Add left to it, and no others: without them, keys
  // left so make the result kErrNotFound.
  int Finish(std::set<int32_t>* refused, const btree::StoredSurvey* survey = nullptr,
             const btree::FingerprintsByKey* derived = nullptr);

 private:
  using KeyVisitor = btree::EntrySorter::EntryVisitor;
  // Hands the stored entries of the unique key numbers to `visit` in order;
  // kErrNotFound when they are not the keys fingerprinted.
  int VisitStored(const KeyVisitor& visit);
  // True when `survey` shows the stored entries to be the keys handed in,
  // in order, and no two of them the same key.
  bool SurveyShowsNoSharedKey(const btree::StoredSurvey& survey) const;
  // Adds `derived`'s fingerprints of the keys that Add left to it;
  // kErrNotFound when they are not all there.
  int TakeDerived(const btree::FingerprintsByKey* derived);

  const TargetTables& tables_;
  btree::EntrySorter keys_;
  btree::Tree* stored_;
  std::map<uint8_t, btree::IndexFingerprint> fingerprints_;  // by key number
  std::array<uint64_t, 256> left_to_derived_{};  // keys Add did not fingerprint, by key number
  std::string key_;
};

// The same over every record of `source` in one sequential pass. Records that
// cannot be read are left to the copy to report. Returns 0, or an engine code
// (also when the scan of the records could not be completed: then nothing is
// known of the records not seen).
int FindRefusedByUniqueKeys(btree::Database& source, const TargetTables& tables,
                            const std::string& folder, std::set<int32_t>* refused);

// True when two definitions of a table give the same unique keys to the same
// records: the same unique indexes over the same columns, in the same order.
bool SameUniqueIndexes(const btree::Table& a, const btree::Table& b);

}  // namespace zem::dbcopy
