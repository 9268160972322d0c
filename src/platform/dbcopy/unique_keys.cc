#include "platform/dbcopy/unique_keys.h"

#include <map>
#include <string>

#include "platform/btree/entry_sorter.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"

namespace zem::dbcopy {

using namespace zem::btree;

int FindRefusedByUniqueKeys(Database& source, const std::vector<OrderedRecord>& order,
                            const std::string& folder, std::set<int32_t>* refused) {
  refused->clear();
  // Every unique key of every record, ordered by (index, key, position in
  // the copy): records sharing a key then stand next to each other.
  EntrySorter keys(folder);
  std::string key;
  for (std::size_t at = 0; at < order.size(); ++at) {
    const Table& table = *order[at].table;
    bool any_unique = false;
    for (const Index& ix : table.indexes) any_unique = any_unique || ix.unique;
    if (!any_unique) continue;
    Record record;
    if (source.Get(order[at].number, &record) != kOk) continue;
    for (const Index& ix : table.indexes) {
      if (!ix.unique || EncodeIndexKey(table, ix, record.values, &key) != kOk) continue;
      EntryKey k{ix.key_number, reinterpret_cast<const uint8_t*>(key.data()),
                 uint8_t(key.size()), int32_t(at), 0};
      int rc = keys.Add(k, kFlagLast, nullptr, 0);
      if (rc != kOk) return rc;
    }
  }
  // Positions of the records in each group of records sharing a key.
  std::map<int32_t, std::vector<int>> groups_of;  // position -> groups it is in
  int group = -1;
  std::string previous;
  uint8_t previous_index = 0;
  int32_t previous_at = -1;
  bool in_group = false;  // the previous record is in the group being filled
  int rc = keys.Drain(
      [&](const uint8_t* e) {
        EntryKey k = KeyOfEntry(e);
        std::string current(reinterpret_cast<const char*>(k.key), k.key_length);
        if (previous_at >= 0 && k.key_number == previous_index && current == previous) {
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
        return kOk;
      },
      nullptr, nullptr);
  if (rc != kOk) return rc;
  // One by one in the copy's order: a record whose key a kept record holds
  // is refused; a kept record holds all its keys.
  std::vector<bool> taken(std::size_t(group + 1), false);
  for (const auto& [at, groups] : groups_of) {
    bool blocked = false;
    for (int g : groups) blocked = blocked || taken[std::size_t(g)];
    if (blocked) {
      refused->insert(order[std::size_t(at)].number);
    } else {
      for (int g : groups) taken[std::size_t(g)] = true;
    }
  }
  return kOk;
}

}  // namespace zem::dbcopy
