// The records of a copy that a unique index refuses, found before the copy:
// so that the records can go into a new file without a search per key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <set>
#include <vector>

#include "platform/btree/database.h"

namespace zem::dbcopy {

// The destination's definition of each source table that the copy fills,
// by source table id; tables left out are absent.
using TargetTables = std::map<uint32_t, const btree::Table*>;

// Fills *refused with the numbers of the records that inserting the records
// of `source` one by one, table by table in record-number order, would refuse
// because one of their unique keys (as `tables` defines them) is held by a
// record inserted before them. A refused record holds no key, so it blocks
// none. A key number belongs to one table, so records that share a key are
// of one table and their order is their numbers' order. Records that cannot
// be read are left to the copy to report. One sequential pass over the
// records; memory stays bounded (keys are sorted with spills beside
// `folder`). Returns 0, or an engine code (also when the scan of the records
// could not be completed: then nothing is known of the records not seen).
int FindRefusedByUniqueKeys(btree::Database& source, const TargetTables& tables,
                            const std::string& folder, std::set<int32_t>* refused);

}  // namespace zem::dbcopy
