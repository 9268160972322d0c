#include "platform/dbcopy/source_records.h"

#include <algorithm>
#include <filesystem>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"

namespace zem::dbcopy {
namespace {

// A record takes one entry of at least 8 bytes in a 1024-byte node.
constexpr int64_t kRecordsPerNodeAtMost = 128;

using zem::btree::Database;
using zem::btree::EntryKey;
using zem::btree::Record;
using zem::btree::Tree;

// The table id at the start of a record's first chunk, when that chunk exists
// and the id names a table of `source`; 0 otherwise.
uint32_t TableOfFirstChunk(Database& source, int32_t number) {
  Tree::Cursor cursor;
  EntryKey first{uint8_t(zem::btree::kKeyRecords), nullptr, 0, number, 0};
  if (source.tree().Seek(first, &cursor) != zem::btree::kOk || !cursor.valid()) return 0;
  EntryKey k = cursor.key();
  if (k.key_number != zem::btree::kKeyRecords || k.key_length != 0 || k.record != number ||
      k.chunk != 0) {
    return 0;
  }
  const uint8_t* e = cursor.entry();
  if (zem::btree::EntryDataLength(e) < 4) return 0;
  uint32_t id = zem::btree::LoadLE32(zem::btree::EntryData(e));
  return source.TableById(id) != nullptr ? id : 0;
}

}  // namespace

int ListSourceRecords(Database& source, std::vector<SourceRecord>* records,
                      const ReadableRecordVisitor& readable) {
  records->clear();
  // Room for the records the header counts, when the file can hold that
  // many: growing by copies would hold the list twice at a time.
  // A damaged header's count is bounded by the file's real size.
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(source.pager().path(), ec);
  const int64_t claimed = source.pager().fields().record_count;
  const int64_t room = ec ? 0 : int64_t(size / zem::btree::kNodeSize) * kRecordsPerNodeAtMost;
  if (claimed > 0) records->reserve(std::size_t(std::min(claimed, room)));
  int visit_rc = zem::btree::kOk;
  int rc = source.ScanRecords([&](int32_t number, int status, const Record* record) {
    records->push_back(
        SourceRecord{number, status == zem::btree::kOk ? record->table_id : 0, status});
    if (readable && status == zem::btree::kOk) visit_rc = readable(number, *record);
    return visit_rc == zem::btree::kOk;
  });
  if (visit_rc != zem::btree::kOk) return visit_rc;
  if (rc != zem::btree::kOk) return rc;

  for (SourceRecord& r : *records) {
    if (r.status != zem::btree::kOk) r.table_id = TableOfFirstChunk(source, r.number);
  }
  // Unattributed records take the table of the nearest readable one before
  // them; a leading run takes the table of the first readable record.
  uint32_t previous = 0;
  for (SourceRecord& r : *records) {
    if (r.table_id == 0) {
      r.table_id = previous;
    } else if (r.status == zem::btree::kOk) {
      previous = r.table_id;
    }
  }
  uint32_t following = source.tables().empty() ? 0 : source.tables().front().id;
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (it->table_id == 0) {
      it->table_id = following;
    } else if (it->status == zem::btree::kOk) {
      following = it->table_id;
    }
  }
  return zem::btree::kOk;
}

}  // namespace zem::dbcopy
