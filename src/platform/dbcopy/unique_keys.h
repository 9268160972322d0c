// The records of a copy that a unique index refuses, found before the copy:
// so that the records can go into a new file without a search per key.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/btree/database.h"

namespace zem::dbcopy {

// One record as the copy will insert it: its number in `source` and the
// table (as defined in the destination) whose unique indexes apply.
struct OrderedRecord {
  int32_t number = 0;
  const btree::Table* table = nullptr;
};

// Fills *refused with the numbers of the records that inserting `order` one
// by one would refuse because one of their unique keys is held by a record
// inserted before them (a refused record holds no key, so it blocks none).
// Records that cannot be read or encoded are left to the copy to report.
// Memory stays bounded (keys are sorted with spills beside `folder`).
// Returns 0 or an engine code.
int FindRefusedByUniqueKeys(btree::Database& source, const std::vector<OrderedRecord>& order,
                            const std::string& folder, std::set<int32_t>* refused);

}  // namespace zem::dbcopy
