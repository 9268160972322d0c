/*
 * Builds entries and searches and edits nodes in place. A NodeLayout holds the offsets that Parse
 * found in one image; Insert, Remove and Truncate change the image and the offsets together, so
 * both must belong to the same node. None of these edits updates the checksum, so SealNode has to
 * run after the last one.
 */
#include "platform/btree/node.h"

#include <algorithm>
#include <cstring>

#include "platform/btree/crc32c.h"

namespace zem::btree {

// The chunk in `key` is not written: KeyOfEntry reads it back from the flags, so the caller must
// put it into `flags`. The length byte doesn't count itself, hence the returned length + 1.
int BuildEntry(uint8_t* out, const EntryKey& key, uint8_t flags, const uint8_t* data,
               int data_length) {
  if (data_length < 0 || key.key_length + data_length > kMaxKeyPlusData) return -1;
  int length = int(kEntryKey - 1) + key.key_length + data_length;
  out[kEntryLength] = uint8_t(length);
  out[kEntryKeyNumber] = key.key_number;
  out[kEntryFlags] = flags;
  Store32(out + kEntryRecord, uint32_t(key.record));
  out[kEntryKeyLength] = key.key_length;
  // A key without bytes may have a null pointer, as KeyStart's has, and memcpy must not be given
  // one even for zero bytes.
  if (key.key_length > 0) std::memcpy(out + kEntryKey, key.key, key.key_length);
  if (data_length > 0) std::memcpy(out + kEntryKey + key.key_length, data, data_length);
  return length + 1;
}

void InitNode(uint8_t* n, uint16_t level) {
  std::memset(n, 0, kNodeSize);
  SetNodeDownLink(n, kNoNode);
  SetNodeNextLeaf(n, kNoNode);
  SetNodeLevel(n, level);
}

namespace {
// Feeds zeros in place of the checksum field, so the image needs neither a copy nor a change.
uint32_t NodeCrc(const uint8_t* n) {
  uint32_t crc = Crc32c(n, kNodeChecksum);
  static const uint8_t kZero[kNodeChecksumSize] = {};
  crc = Crc32c(kZero, kNodeChecksumSize, crc);
  constexpr std::size_t kAfter = kNodeChecksum + kNodeChecksumSize;
  return Crc32c(n + kAfter, kNodeSize - kAfter, crc);
}
}  // namespace

void SealNode(uint8_t* n) { Store32(n + kNodeChecksum, NodeCrc(n)); }

bool NodeChecksumOk(const uint8_t* stored, uint32_t byte_order) {
  uint32_t value = Load32(stored + kNodeChecksum);
  if (!IsNativeOrder(byte_order)) value = Swap32(value);
  return value == NodeCrc(stored);
}

// After false the offsets may be partly overwritten, so the layout must not be used until a later
// Parse succeeds.
bool NodeLayout::Parse(const uint8_t* node) {
  int count = NodeKeyCount(node);
  if (count > kMaxEntries) return false;
  int pos = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    if (pos + 1 > int(kNodeSize)) return false;
    offset_[i] = uint16_t(pos);
    int size = node[pos] + 1;
    // The size is tested first, so that the key length read next lies inside both the entry and
    // the node.
    if (size < int(kEntryKey) || pos + size > int(kNodeSize)) return false;
    if (node[pos + kEntryKeyLength] > size - int(kEntryKey)) return false;
    pos += size;
  }
  count_ = count;
  offset_[count] = uint16_t(pos);
  return NodeUsed(node) == pos - int(kNodeKeyArea);
}

// With three entries and a key between entries 0 and 1, mid 1 sets hi to 1, mid 0 sets lo to 1,
// and 1 is returned.
int NodeLayout::LowerBound(const uint8_t* node, const EntryKey& key, bool* equal) const {
  int lo = 0, hi = count_;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (CompareKeys(KeyOfEntry(node + offset_[mid]), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *equal = lo < count_ && CompareKeys(KeyOfEntry(node + offset_[lo]), key) == 0;
  return lo;
}

int NodeLayout::LastNotAbove(const uint8_t* node, const EntryKey& key) const {
  int lo = 0, hi = count_;  // first entry > key
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (CompareKeys(KeyOfEntry(node + offset_[mid]), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

int NodeLayout::LastNotAbove(const uint8_t* node, const EntryKey& key, int* below,
                             int* above) const {
  *below = -1;
  *above = -1;
  int lo = 0, hi = count_;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    EntryKey k = KeyOfEntry(node + offset_[mid]);
    if (CompareKeys(k, key) <= 0) {
      // In an ordered node a later probe on this side is always greater; the comparison matters
      // when entries are out of order. Keeping the greatest means that any key from there up to
      // `above` takes the same branches.
      if (*below < 0 || CompareKeys(k, KeyOfEntry(node + offset_[*below])) > 0) *below = mid;
      lo = mid + 1;
    } else {
      if (*above < 0 || CompareKeys(k, KeyOfEntry(node + offset_[*above])) < 0) *above = mid;
      hi = mid;
    }
  }
  return lo - 1;
}

void NodeLayout::StoreCounts(uint8_t* node) const {
  Store16(node + kNodeKeyCount, uint16_t(count_));
  Store16(node + kNodeUsed, uint16_t(used()));
}

void NodeLayout::Insert(uint8_t* node, int i, const uint8_t* entry, int size) {
  int at = offset_[i];
  int end = offset_[count_];
  // The tail moves before the entry is copied, so `entry` must not point into the bytes being
  // moved.
  std::memmove(node + at + size, node + at, end - at);
  std::memcpy(node + at, entry, size);
  // Runs downwards so that no offset is overwritten before it is read. Offsets 100, 120, 140 with
  // 10 bytes inserted at 1 become 100, 120, 130, 150.
  for (int k = count_; k >= i; --k) offset_[k + 1] = uint16_t(offset_[k] + size);
  offset_[i] = uint16_t(at);
  ++count_;
  StoreCounts(node);
}

void NodeLayout::Remove(uint8_t* node, int i) {
  int at = offset_[i];
  int size = offset_[i + 1] - at;
  int end = offset_[count_];
  std::memmove(node + at, node + at + size, end - at - size);
  // Clearing the freed bytes keeps removed entries out of the stored image.
  std::memset(node + end - size, 0, size);
  // The end offset moves down too: removing entry 0 from 100, 120, 140 leaves 100, 120.
  for (int k = i; k < count_; ++k) offset_[k] = uint16_t(offset_[k + 1] - size);
  --count_;
  StoreCounts(node);
}

void NodeLayout::Truncate(uint8_t* node, int n) {
  int end = offset_[count_];
  std::memset(node + offset_[n], 0, end - offset_[n]);
  count_ = n;
  StoreCounts(node);
}

}  // namespace zem::btree
