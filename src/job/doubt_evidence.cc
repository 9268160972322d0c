/*
 * Sorts evidence from a raw scan of the source's nodes against the records file, to confirm
 * doubtful records and pick out damaged index entries. GatherDoubtEvidence merges both groups of
 * record numbers into one rising list, and ReadNodes hands each leaf to TakeLeaf, which keeps what
 * concerns that list in NodeFindings. Only after the whole pass are the findings consulted:
 * KeysConfirmed encodes a record's keys again and looks them up, and the records without chunks
 * are judged by the record numbers that sound leaves name.
 */
#include "job/doubt_evidence.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/key_codec.h"
#include "platform/btree/node.h"
#include "platform/btree/node_repair.h"
#include "platform/os/file_io.h"

namespace zem::job {
namespace {

using btree::kNodeSize;

// Nodes read with one call.
constexpr std::size_t kNodesPerRead = 64;

// The vector must be rising, as Rising leaves it: a binary search over unsorted numbers would miss
// some that are present.
bool Contains(const std::vector<int32_t>& rising, int32_t value) {
  return std::binary_search(rising.begin(), rising.end(), value);
}

// Sorting comes first because std::unique drops only neighbouring duplicates: 7, 3, 7 becomes 3,
// 7.
std::vector<int32_t> Rising(std::vector<int32_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// An index entry as a set member: key number, record number, key bytes.
std::string EntryId(int key_number, int32_t record, const uint8_t* key, std::size_t key_length) {
  // One byte of key number and four of record number precede the key, so key 3, record 258, key
  // byte 0x41 gives 03 02 01 00 00 41. The record is stored little-endian whatever the source's
  // order, so that ids from leaves and from KeysConfirmed compare equal.
  std::string id(5 + key_length, '\0');
  id[0] = char(key_number);
  btree::StoreLE32(reinterpret_cast<uint8_t*>(id.data() + 1), uint32_t(record));
  if (key_length > 0) std::copy(key, key + key_length, id.begin() + 5);
  return id;
}

// What the pass over the nodes keeps.
struct NodeFindings {
  std::unordered_set<std::string> sound_entries;  // EntryId of index entries in sound leaves
  std::vector<int32_t> named_by_sound;            // records those entries name
  std::map<int32_t, DamagedIndexEntry> sites;     // where leaves that are not sound name them
};

// Takes the index entries of one leaf, walked as nodetonative walks (to a
// length byte of 0, an entry crossing the node's end, or one too short),
// that name a record of interest.
void TakeLeaf(const uint8_t* leaf, int32_t node, bool sound, uint32_t byte_order,
              const std::vector<int32_t>& interest, const std::map<int32_t, std::string>& no_chunks,
              NodeFindings* found) {
  std::size_t at = btree::kNodeKeyArea;
  // The length byte does not count itself: 20 means an entry of 21 bytes. The first test keeps the
  // fixed fields inside the node before they are read, which matters because leaves with a failed
  // checksum are walked too.
  while (at + btree::kEntryKey <= kNodeSize && leaf[at] + 1 >= int(btree::kEntryKey)) {
    const uint8_t* e = leaf + at;
    const std::size_t size = std::size_t(e[btree::kEntryLength]) + 1;
    if (at + size > kNodeSize) break;
    // Advanced before the filters below, so each `continue` goes on to the next entry.
    at += size;
    const int key_number = e[btree::kEntryKeyNumber];
    if (key_number < btree::kFirstUserKey || key_number > btree::kLastUserKey) continue;
    uint32_t raw = btree::Load32(e + btree::kEntryRecord);
    if (!btree::IsNativeOrder(byte_order)) raw = btree::Swap32(raw);
    const int32_t record = int32_t(raw);
    if (!Contains(interest, record)) continue;
    // A damaged key length may claim more bytes than the entry has; the smaller value keeps the
    // key inside the entry. The loop condition guarantees size >= kEntryKey, so the subtraction
    // cannot wrap.
    const std::size_t key_length =
        std::min<std::size_t>(e[btree::kEntryKeyLength], size - btree::kEntryKey);
    if (sound) {
      found->sound_entries.insert(EntryId(key_number, record, e + btree::kEntryKey, key_length));
      found->named_by_sound.push_back(record);
    } else if (no_chunks.count(record) != 0 && found->sites.count(record) == 0) {
      // The first such leaf in file order wins. The table stays empty here; GatherDoubtEvidence
      // fills it in.
      found->sites[record] = DamagedIndexEntry{record, key_number, node, {}};
    }
  }
}

uint16_t StoredLevel(const uint8_t* image, uint32_t byte_order) {
  const uint16_t level = btree::Load16(image + btree::kNodeLevel);
  return btree::IsNativeOrder(byte_order) ? level : btree::Swap16(level);
}

// One pass over every node physically in the file, whatever its header says.
int ReadNodes(const DoubtQuestion& q, const std::vector<int32_t>& interest, NodeFindings* found,
              DoubtEvidence* evidence) {
  const int fd = os::OpenFile(q.nodes_file, O_RDONLY);
  if (fd < 0) return btree::kErrNoFile;
  std::vector<uint8_t> buffer(kNodesPerRead * kNodeSize);
  for (uint32_t first = 0;; first += kNodesPerRead) {
    std::size_t got = 0;
    // A read error still ends in kOk: what earlier reads found is kept, and the cleared flag stops
    // absence from counting as proof.
    if (!os::ReadAt(fd, buffer.data(), buffer.size(), btree::NodeOffset(first), &got)) {
      evidence->complete = false;
      break;
    }
    // Rounds down, so a partial node at the end of the file is ignored.
    const std::size_t nodes = got / kNodeSize;
    for (std::size_t i = 0; i < nodes; ++i) {
      uint8_t* image = buffer.data() + i * kNodeSize;
      const int32_t node = int32_t(first + i);
      ++evidence->nodes_read;
      bool sound = btree::NodeChecksumOk(image, q.byte_order);
      // Repair is tried only after a failed checksum and changes the image in the buffer, so it
      // must precede the reading of level and entries below.
      const bool repaired = !sound && btree::RepairOneByte(image, q.byte_order, nullptr);
      if (repaired) ++evidence->nodes_repaired;
      sound = sound || repaired;
      // Level 0 marks a leaf. Other nodes have by now been counted as read or repaired, but never
      // as sound leaves.
      if (StoredLevel(image, q.byte_order) != 0) continue;
      if (sound) ++evidence->sound_leaves;
      TakeLeaf(image, node, sound, q.byte_order, interest, q.no_chunks, found);
    }
    if (got < buffer.size()) break;
  }
  os::CloseFile(fd);
  // One record can be named by several indexes; sorting once here makes the list fit for Contains.
  found->named_by_sound = Rising(std::move(found->named_by_sound));
  return btree::kOk;
}

// True when every index key of the record is held by a sound leaf under its
// number.
bool KeysConfirmed(btree::Database& db, int32_t number, const NodeFindings& found) {
  btree::Record record;
  if (db.Get(number, &record) != btree::kOk) return false;
  const btree::Table* table = db.TableById(record.table_id);
  // Without the test for no indexes, the loop below would run zero times and confirm a record
  // nothing vouches for.
  if (table == nullptr || table->indexes.empty()) return false;
  std::string key;
  for (const btree::Index& index : table->indexes) {
    if (btree::EncodeIndexKey(*table, index, record.values, &key) != btree::kOk) return false;
    const std::string id =
        EntryId(index.key_number, number, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // One missing key is enough to refuse: a record with two indexes needs both entries in sound
    // leaves.
    if (found.sound_entries.count(id) == 0) return false;
  }
  return true;
}

}  // namespace

int GatherDoubtEvidence(const DoubtQuestion& q, DoubtEvidence* evidence) {
  *evidence = DoubtEvidence{};
  const std::vector<int32_t> doubtful = Rising(q.doubtful);
  std::vector<int32_t> interest = doubtful;
  for (const auto& [number, table] : q.no_chunks) interest.push_back(number);
  interest = Rising(std::move(interest));
  // With nothing to ask, neither file is opened.
  if (interest.empty()) return btree::kOk;

  NodeFindings found;
  if (const int rc = ReadNodes(q, interest, &found, evidence); rc != btree::kOk) return rc;
  std::unique_ptr<btree::Database> db;
  if (const int rc = btree::Database::Open(q.records_file, false, &db); rc != btree::kOk) {
    return rc;
  }

  const std::vector<int32_t> other_versions = Rising(q.other_versions);
  for (int32_t number : doubtful) {
    if (Contains(other_versions, number)) continue;
    if (KeysConfirmed(*db, number, found)) evidence->confirmed.push_back(number);
  }

  // Without a whole pass that found sound leaves, "no sound leaf names it"
  // proves nothing.
  const bool absence_tells = evidence->complete && evidence->sound_leaves > 0;
  const int32_t next_record = db->next_record();
  for (const auto& [number, table] : q.no_chunks) {
    const bool beyond = number >= next_record;
    // With a next record number of 3001, record 4219360 is reported even after an incomplete pass.
    // Record 1500 is reported only if the pass was complete, met a sound leaf, and none named it.
    if (!beyond && !(absence_tells && !Contains(found.named_by_sound, number))) continue;
    DamagedIndexEntry entry;
    // Sites come only from leaves that are not sound. Without one the entry keeps key number 0 and
    // node -1, which is why the record number is set separately.
    if (auto site = found.sites.find(number); site != found.sites.end()) entry = site->second;
    entry.record = number;
    entry.table = table;
    evidence->damaged_index_entries.push_back(std::move(entry));
  }
  return btree::kOk;
}

}  // namespace zem::job
