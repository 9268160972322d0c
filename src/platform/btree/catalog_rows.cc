/*
 * Cuts a payload into tree entries, joins such entries back into a payload, and builds the
 * catalog's in-memory picture on top of that. Writing goes from CutIntoChunks through a callback
 * into the tree, and WriteChunks takes back what it inserted when a later chunk fails. Reading
 * goes from a seek into GatherChunks, which trusts a payload only when its chunk numbers run from
 * 0 without a gap up to the entry flagged last. ReadLeafCatalog applies the same chunk rules in
 * one walk over the catalog rows, but notes a damaged row and goes on instead of stopping there.
 * No state outlives a call except the cursor a caller passes in.
 */
#include "platform/btree/catalog_rows.h"

#include <algorithm>
#include <climits>

#include "platform/btree/key_codec.h"
#include "platform/btree/payload.h"

namespace zem::btree {

// Rounds up: 243 bytes give 1, 244 give 2, 500 give 3. An empty payload still takes one entry,
// since the entry flagged last is what proves that the payload exists.
int ChunkCount(std::size_t size) {
  return std::max<int>(1, int((size + kMaxKeyPlusData - 1) / kMaxKeyPlusData));
}

int ReadChunks(Tree& tree, int key_number, int32_t number, std::string* payload, int* chunks,
               Tree::Cursor* near) {
  payload->clear();
  *chunks = 0;
  Tree::Cursor local;
  Tree::Cursor& cursor = near != nullptr ? *near : local;
  EntryKey start{uint8_t(key_number), nullptr, 0, number, 0};
  int rc = near != nullptr ? tree.SeekNear(start, &cursor) : tree.Seek(start, &cursor);
  if (rc != kOk) return rc;
  return GatherChunks(tree, key_number, number, payload, chunks, &cursor);
}

int GatherChunks(Tree& tree, int key_number, int32_t number, std::string* payload, int* chunks,
                 Tree::Cursor* at) {
  payload->clear();
  *chunks = 0;
  Tree::Cursor& cursor = *at;
  int rc = kOk;
  while (rc == kOk && cursor.valid()) {
    EntryKey k = cursor.key();
    if (k.key_number != key_number || k.key_length != 0 || k.record != number) break;
    // *chunks is both the count so far and the chunk number due next. A record whose first entry
    // is chunk 1 therefore ends here as corrupt, not as absent.
    if (k.chunk != *chunks) return kErrCorrupt;
    const uint8_t* e = cursor.entry();
    bool last = (EntryFlags(e) & kFlagLast) != 0;
    if (!last && EntryDataLength(e) != kMaxKeyPlusData) return kErrCorrupt;
    payload->append(reinterpret_cast<const char*>(EntryData(e)), EntryDataLength(e));
    ++*chunks;
    // The cursor stays on the last chunk, so a following near read of a higher number starts close
    // by.
    if (last) return kOk;
    rc = tree.Next(&cursor);
  }
  if (rc != kOk) return rc;
  // The entries ran out before one was flagged last: none at all means no such record, some mean a
  // cut-off payload.
  return *chunks == 0 ? kErrNotFound : kErrCorrupt;
}

std::vector<std::pair<int, std::string>> CatalogKeys(const Table& table) {
  std::vector<std::pair<int, std::string>> keys;
  // Round 0 stands for the table and round c for column c - 1 of the vector, so a table of 3
  // columns gives 4 rounds and 8 keys.
  for (std::size_t c = 0; c <= table.columns.size(); ++c) {
    const std::string& name = c == 0 ? table.name : table.columns[c - 1].name;
    std::string by_name, by_column;
    AppendKeyValue(kKeyInt32, int64_t(table.id), true, &by_name);
    // Long names are cut, so two columns may share this part; the column number appended next
    // still keeps their keys apart.
    AppendKeyValue(kKeyText, name.substr(0, kCatalogNameKeyBytes), true, &by_name);
    AppendKeyValue(kKeyInt32, int64_t(c), true, &by_name);
    AppendKeyValue(kKeyInt32, int64_t(table.id), true, &by_column);
    AppendKeyValue(kKeyInt32, int64_t(c), true, &by_column);
    keys.emplace_back(kKeyCatalogByName, by_name);
    keys.emplace_back(kKeyCatalogByColumn, by_column);
  }
  return keys;
}

int CutIntoChunks(int key_number, int32_t number, const std::string& payload,
                  const std::function<int(const EntryKey&, uint8_t, const uint8_t*, int)>& put,
                  int* failed) {
  if (payload.size() > std::size_t(kMaxRecordSize)) return kErrRecordTooLarge;
  int chunks = ChunkCount(payload.size());
  for (int i = 0; i < chunks; ++i) {
    std::size_t from = std::size_t(i) * kMaxKeyPlusData;
    int length = int(std::min<std::size_t>(kMaxKeyPlusData, payload.size() - from));
    // The low bits repeat the chunk number and the last chunk adds bit 7. A payload of 500 bytes
    // gives lengths 243, 243 and 14 with flags 0, 1 and 130.
    uint8_t flags = uint8_t(i) | (i == chunks - 1 ? kFlagLast : 0);
    EntryKey key{uint8_t(key_number), nullptr, 0, number, uint8_t(i)};
    int rc = put(key, flags, reinterpret_cast<const uint8_t*>(payload.data()) + from, length);
    if (rc != kOk) {
      // The index of the failed chunk is also the number of chunks already handed over, which is
      // how WriteChunks uses it.
      if (failed != nullptr) *failed = i;
      return rc;
    }
  }
  return kOk;
}

int WriteChunks(Tree& tree, int key_number, int32_t number, const std::string& payload) {
  int failed = 0;
  int rc = CutIntoChunks(
      key_number, number, payload,
      [&tree](const EntryKey& key, uint8_t flags, const uint8_t* data, int length) {
        return tree.Insert(key, flags, data, length);
      },
      &failed);
  // Erases just the chunks this call inserted. When chunk 0 is refused as a duplicate, `failed` is
  // 0 and the payload stored there earlier stays whole.
  if (rc != kOk && rc != kErrRecordTooLarge) EraseChunks(tree, key_number, number, failed);
  return rc;
}

int EraseChunks(Tree& tree, int key_number, int32_t number, int chunks) {
  int result = kOk;
  for (int i = 0; i < chunks; ++i) {
    int rc = tree.Erase(EntryKey{uint8_t(key_number), nullptr, 0, number, uint8_t(i)});
    if (rc != kOk && result == kOk) result = rc;
  }
  return result;
}

bool CatalogRowValid(uint32_t id, const std::string& row, Table* table) {
  Table decoded;
  // The id inside the row must agree with the record number it was found under. Decoding goes into
  // a local, so *table keeps its value when the row is refused.
  if (!DecodeTableRow(row, &decoded) || decoded.id != id) return false;
  if (table != nullptr) *table = std::move(decoded);
  return true;
}

LeafCatalog ReadLeafCatalog(Tree& tree) {
  LeafCatalog out;
  // The row being gathered: consecutive entries of one record number.
  struct Gathering {
    bool active = false;
    int32_t record = 0;
    int next_chunk = 0;
    bool complete = false;  // its last chunk has been read
    bool bad = false;       // a chunk out of sequence or malformed
    std::string payload;
  } row;
  // Files the gathered row under `rows` or `broken` and clears it for the next one; without an
  // active row it does nothing. Calls from inside the walk pass kOk, so only the row being read
  // when the walk stopped can get the tree's code.
  auto finish = [&](int stopped) {
    if (!row.active) return;
    const uint32_t id = uint32_t(row.record);
    if (!row.bad && row.complete && CatalogRowValid(id, row.payload)) {
      out.rows[id] = std::move(row.payload);
    } else if (!row.bad && !row.complete && stopped != kOk) {
      out.broken[id] = stopped;  // its remaining chunks could not be read
    } else {
      out.broken[id] = kErrCorrupt;
    }
    row = Gathering{};
  };

  Tree::Cursor cursor;
  int rc = tree.Seek(KeyStart(kKeyCatalogRows), &cursor);
  while (rc == kOk && cursor.valid()) {
    const EntryKey k = cursor.key();
    if (k.key_number != kKeyCatalogRows) break;
    if (k.key_length == 0) {  // entries with a key belong to no row
      if (!row.active || k.record != row.record) {
        finish(kOk);
        row.active = true;
        row.record = k.record;
      }
      // Entries after the last chunk are not part of the row (as ReadChunks).
      if (!row.complete && !row.bad) {
        const uint8_t* e = cursor.entry();
        const bool last = (EntryFlags(e) & kFlagLast) != 0;
        if (k.chunk != row.next_chunk || (!last && EntryDataLength(e) != kMaxKeyPlusData)) {
          // The row's remaining entries are skipped, and the walk picks up again at the next
          // record number.
          row.bad = true;
        } else {
          row.payload.append(reinterpret_cast<const char*>(EntryData(e)), EntryDataLength(e));
          ++row.next_chunk;
          row.complete = last;
        }
      }
    }
    rc = tree.Next(&cursor);
  }
  out.status = rc;
  // The last row has no following record number to close it, so it is closed here.
  finish(rc);
  return out;
}

int ReadLeafCatalogRow(Tree& tree, uint32_t id, std::string* row) {
  int chunks = 0;
  int rc = ReadChunks(tree, kKeyCatalogRows, int32_t(id), row, &chunks);
  if (rc != kOk) return rc;
  return CatalogRowValid(id, *row) ? kOk : kErrCorrupt;
}

}  // namespace zem::btree
