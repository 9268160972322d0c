#include "job/salvage_scan.h"

#include <algorithm>
#include <memory>

#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/btree/payload.h"

namespace zem::job {

uint32_t FirstChunkTableId(const RescuedRecord& r) {
  if (r.chunks.empty() || r.chunks.front().number != 0 || r.chunks.front().bytes.size() < 4) {
    return 0;
  }
  return btree::LoadLE32(reinterpret_cast<const uint8_t*>(r.chunks.front().bytes.data()));
}
namespace {

using btree::Database;
using btree::EntryKey;
using btree::Tree;

// A sequential pass needs only the nodes on its way down.
constexpr std::size_t kScanCacheNodes = 256;

// The record numbers that have any chunk: a bit for each number below the
// file's next record number, and a list of the (damaged) ones past it. The
// bits are bounded by what the file can hold, whatever its header says.
class PresentRecords {
 public:
  PresentRecords(int32_t next_record, uint32_t nodes)
      : below_(std::min(std::size_t(std::max<int32_t>(next_record, 0)),
                        std::size_t(nodes) * btree::NodeLayout::kMaxEntries)) {}
  void Add(int32_t number) {
    if (number >= 0 && std::size_t(number) < below_.size()) {
      below_[std::size_t(number)] = true;
    } else {
      beyond_.push_back(number);
    }
  }
  // After the last Add.
  void Seal() { std::sort(beyond_.begin(), beyond_.end()); }
  bool Has(int32_t number) const {
    if (number >= 0 && std::size_t(number) < below_.size()) return below_[std::size_t(number)];
    return std::binary_search(beyond_.begin(), beyond_.end(), number);
  }

 private:
  std::vector<bool> below_;
  std::vector<int32_t> beyond_;
};

// The chunks of one record are whole when they run 0, 1, .. k without a gap
// and only the last one carries the end flag.
bool ChunksWhole(const RescuedRecord& r) {
  for (std::size_t i = 0; i < r.chunks.size(); ++i) {
    const bool last = i + 1 == r.chunks.size();
    if (r.chunks[i].number != int(i) || r.chunks[i].last != last) return false;
  }
  return !r.chunks.empty();
}

// Decides what became of one record's chunks: nothing to say (the transfer
// saw it whole), or why it is rescued.
const char* RescueReason(Database& db, RescuedRecord* r) {
  r->table_id = FirstChunkTableId(*r);
  const btree::Table* table = r->table_id != 0 ? db.TableById(r->table_id) : nullptr;
  if (table != nullptr) r->table = table->name;
  if (!ChunksWhole(*r)) return "chunks-missing";
  // A damaged number: the transfer into a new file leaves it out.
  if (r->record >= db.next_record()) return "number-beyond-next";
  if (table == nullptr) return "no-table";
  std::string payload;
  for (const RescuedRecord::Chunk& c : r->chunks) payload += c.bytes;
  std::vector<btree::Value> values;
  return btree::DecodeRecord(*table, payload, &values) ? nullptr : "payload-unreadable";
}

// Pass over the record entries: hands on the records to rescue and lists
// every record number that has any chunk.
int ScanRecordEntries(Database& db, const RescueVisitor& rescue, SalvageScan* scan,
                      PresentRecords* present) {
  Tree::Cursor cursor;
  int rc = db.tree().Seek(btree::KeyStart(btree::kKeyRecords), &cursor);
  RescuedRecord current;
  bool have = false;
  auto finish = [&]() -> int {
    if (!have) return btree::kOk;
    have = false;
    present->Add(current.record);
    const char* reason = RescueReason(db, &current);
    if (reason == nullptr) return btree::kOk;
    current.reason = reason;
    ++scan->rescued;
    return rescue ? rescue(current) : btree::kOk;
  };
  // Entries with key bytes (damage) sort after every record entry: no records.
  while (rc == btree::kOk && cursor.valid() && cursor.key().key_number == btree::kKeyRecords &&
         cursor.key().key_length == 0) {
    const uint8_t* e = cursor.entry();
    EntryKey k = cursor.key();
    if (!have || k.record != current.record) {
      int visit_rc = finish();
      if (visit_rc != btree::kOk) return visit_rc;
      current = RescuedRecord{};
      current.record = k.record;
      have = true;
    }
    current.chunks.push_back(
        RescuedRecord::Chunk{k.chunk, (btree::EntryFlags(e) & btree::kFlagLast) != 0,
                             std::string(reinterpret_cast<const char*>(btree::EntryData(e)),
                                         std::size_t(btree::EntryDataLength(e)))});
    rc = db.tree().Next(&cursor);
  }
  if (rc != btree::kOk) scan->complete = false;
  return finish();
}

// Pass over the index entries: the records they name that have no chunk.
void ScanIndexEntries(Database& db, const PresentRecords& present, SalvageScan* scan) {
  std::map<uint8_t, const btree::Table*> table_of_key;
  for (const btree::Table& t : db.tables()) {
    for (const btree::Index& ix : t.indexes) table_of_key[ix.key_number] = &t;
  }
  Tree::Cursor cursor;
  int rc = db.tree().Seek(btree::KeyStart(1), &cursor);
  while (rc == btree::kOk && cursor.valid() &&
         cursor.key().key_number < btree::kKeyCatalogByColumn) {
    EntryKey k = cursor.key();
    auto t = table_of_key.find(k.key_number);
    if (t != table_of_key.end() && !present.Has(k.record)) {
      scan->no_chunks.emplace(k.record, t->second->name);
    }
    rc = db.tree().Next(&cursor);
  }
  if (rc != btree::kOk) scan->complete = false;
}

}  // namespace

int ScanForLosses(const std::string& path, const RescueVisitor& rescue, SalvageScan* scan) {
  *scan = SalvageScan{};
  std::unique_ptr<Database> db;
  int rc = Database::Open(path, false, &db, kScanCacheNodes);
  if (rc != btree::kOk) return rc;
  PresentRecords present(db->next_record(), db->pager().nodes_on_disk());
  rc = ScanRecordEntries(*db, rescue, scan, &present);
  if (rc != btree::kOk) return rc;
  present.Seal();
  ScanIndexEntries(*db, present, scan);
  return btree::kOk;
}

}  // namespace zem::job
