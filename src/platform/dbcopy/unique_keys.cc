#include "platform/dbcopy/unique_keys.h"

#include <map>
#include <string>

#include "platform/btree/entry_sorter.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"

namespace zem::dbcopy {

using namespace zem::btree;

int FindRefusedByUniqueKeys(Database& source, const TargetTables& tables,
                            const std::string& folder, std::set<int32_t>* refused) {
  refused->clear();
  // Every unique key of every record, ordered by (index, key, record): the
  // records sharing a key then stand next to each other, first one first.
  EntrySorter keys(folder);
  std::string key;
  int add_rc = kOk;
  int rc = source.ScanRecords([&](int32_t number, int status, const Record* record) {
    if (status != kOk || record == nullptr) return true;
    auto it = tables.find(record->table_id);
    if (it == tables.end()) return true;
    for (const Index& ix : it->second->indexes) {
      if (!ix.unique || EncodeIndexKey(*it->second, ix, record->values, &key) != kOk) continue;
      EntryKey k{ix.key_number, reinterpret_cast<const uint8_t*>(key.data()),
                 uint8_t(key.size()), number, 0};
      add_rc = keys.Add(k, kFlagLast, nullptr, 0);
      if (add_rc != kOk) return false;
    }
    return true;
  });
  if (add_rc != kOk) return add_rc;
  if (rc != kOk) return rc;  // records not seen: nothing can be said of them
  // The records of each group of records sharing a key.
  std::map<int32_t, std::vector<int>> groups_of;  // record number -> groups it is in
  int group = -1;
  std::string previous;
  uint8_t previous_index = 0;
  int32_t previous_at = 0;
  bool have_previous = false;
  bool in_group = false;  // the previous record is in the group being filled
  rc = keys.Drain(
      [&](const uint8_t* e) {
        EntryKey k = KeyOfEntry(e);
        std::string current(reinterpret_cast<const char*>(k.key), k.key_length);
        if (have_previous && k.key_number == previous_index && current == previous) {
          if (!in_group) {
            groups_of[previous_at].push_back(++group);
            in_group = true;
          }
          groups_of[k.record].push_back(group);
        } else {
          in_group = false;
        }
        previous = std::move(current);
        previous_index = k.key_number;
        previous_at = k.record;
        have_previous = true;
        return kOk;
      },
      nullptr, nullptr);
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

}  // namespace zem::dbcopy
