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
                      std::vector<int32_t>* present) {
  Tree::Cursor cursor;
  int rc = db.tree().Seek(btree::KeyStart(btree::kKeyRecords), &cursor);
  RescuedRecord current;
  bool have = false;
  auto finish = [&]() -> int {
    if (!have) return btree::kOk;
    have = false;
    present->push_back(current.record);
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
void ScanIndexEntries(Database& db, const std::vector<int32_t>& present, SalvageScan* scan) {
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
    if (t != table_of_key.end() && !std::binary_search(present.begin(), present.end(), k.record)) {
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
  int rc = Database::Open(path, false, &db);
  if (rc != btree::kOk) return rc;
  std::vector<int32_t> present;  // rising: records come in number order
  rc = ScanRecordEntries(*db, rescue, scan, &present);
  if (rc != btree::kOk) return rc;
  ScanIndexEntries(*db, present, scan);
  return btree::kOk;
}

}  // namespace zem::job
