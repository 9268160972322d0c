// The records of a source database, listed from its record entries alone (its
// index entries are not consulted), each with the table it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/btree/database.h"

namespace zem::dbcopy {

struct SourceRecord {
  int32_t number = 0;
  uint32_t table_id = 0;  // source table id; 0 when no table could be told
  int status = 0;         // 0, or the engine code that reading the record gave
};

// Lists every record of `source` in record-number order. A record that cannot
// be read is listed with its status and attributed to a table all the same, so
// that it is reported among that table's records: the table id in its first
// chunk when that names a table, else the table of the nearest readable
// record before it (after it when there is none), else the first table.
// Returns the engine code of a walk that could not be completed.
// `readable`, when given, sees every record that reads whole, in the same pass
// (for work that needs every record once); a non-zero code from it ends the
// listing with that code.
using ReadableRecordVisitor = std::function<int(int32_t number, const zem::btree::Record&)>;
int ListSourceRecords(zem::btree::Database& source, std::vector<SourceRecord>* records,
                      const ReadableRecordVisitor& readable = nullptr);

}  // namespace zem::dbcopy
