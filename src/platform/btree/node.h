// Key entries and nodes in native byte order: ordering, parsing and in-place
// edits of the 1024-byte node image. The layout is in file_format.h.
#pragma once

#include <climits>
#include <cstdint>

#include "platform/btree/coding.h"
#include "platform/btree/file_format.h"

namespace zem::btree {

// The ordering key of an entry: (key number, key bytes, record number, chunk).
// Key bytes compare as unsigned bytes, a shorter key before its extensions.
struct EntryKey {
  uint8_t key_number = 0;
  const uint8_t* key = nullptr;
  uint8_t key_length = 0;
  int32_t record = 0;
  uint8_t chunk = 0;
};

// The least ordering key of a key number: a seek there lands on its first entry.
inline EntryKey KeyStart(int key_number) {
  return EntryKey{uint8_t(key_number), nullptr, 0, INT32_MIN, 0};
}

inline int CompareKeys(const EntryKey& a, const EntryKey& b) {
  if (a.key_number != b.key_number) return a.key_number < b.key_number ? -1 : 1;
  // Keys are short: eight bytes at a time as big-endian words, then bytes.
  const int common = a.key_length < b.key_length ? a.key_length : b.key_length;
  int i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t x = LoadBE64(a.key + i);
    uint64_t y = LoadBE64(b.key + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < common; ++i) {
    if (a.key[i] != b.key[i]) return a.key[i] < b.key[i] ? -1 : 1;
  }
  if (a.key_length != b.key_length) return a.key_length < b.key_length ? -1 : 1;
  if (a.record != b.record) return a.record < b.record ? -1 : 1;
  if (a.chunk != b.chunk) return a.chunk < b.chunk ? -1 : 1;
  return 0;
}

// ---- One entry at `e` (native order) --------------------------------------
inline int EntrySize(const uint8_t* e) { return e[kEntryLength] + 1; }
inline uint8_t EntryFlags(const uint8_t* e) { return e[kEntryFlags]; }
inline int32_t EntryRecord(const uint8_t* e) { return int32_t(Load32(e + kEntryRecord)); }
inline int EntryKeyLength(const uint8_t* e) { return e[kEntryKeyLength]; }
inline const uint8_t* EntryKeyBytes(const uint8_t* e) { return e + kEntryKey; }
inline int EntryDataLength(const uint8_t* e) {
  return int(e[kEntryLength]) - int(kEntryKey - 1) - e[kEntryKeyLength];
}
inline const uint8_t* EntryData(const uint8_t* e) { return e + kEntryKey + e[kEntryKeyLength]; }
inline EntryKey KeyOfEntry(const uint8_t* e) {
  return EntryKey{e[kEntryKeyNumber], e + kEntryKey, e[kEntryKeyLength], EntryRecord(e),
                  uint8_t(e[kEntryFlags] & kChunkMask)};
}
// Child number held in the data of an internal node's entry.
inline uint32_t EntryChild(const uint8_t* e) { return Load32(EntryData(e)); }

// Room for any entry: the largest is 251 bytes.
inline constexpr int kEntryBuffer = 256;

// Writes an entry to `out` (room for 251 bytes) and returns its size, or -1
// when the key or key + data break the entry limits.
int BuildEntry(uint8_t* out, const EntryKey& key, uint8_t flags, const uint8_t* data,
               int data_length);

// ---- Node header -----------------------------------------------------------------
inline uint32_t NodeDownLink(const uint8_t* n) { return Load32(n + kNodeDownLink); }
inline uint32_t NodeNextLeaf(const uint8_t* n) { return Load32(n + kNodeNextLeaf); }
inline uint16_t NodeLevel(const uint8_t* n) { return Load16(n + kNodeLevel); }
inline uint16_t NodeKeyCount(const uint8_t* n) { return Load16(n + kNodeKeyCount); }
inline uint16_t NodeUsed(const uint8_t* n) { return Load16(n + kNodeUsed); }
inline void SetNodeDownLink(uint8_t* n, uint32_t v) { Store32(n + kNodeDownLink, v); }
inline void SetNodeNextLeaf(uint8_t* n, uint32_t v) { Store32(n + kNodeNextLeaf, v); }
inline void SetNodeLevel(uint8_t* n, uint16_t v) { Store16(n + kNodeLevel, v); }

// Clears `n` to an empty node of the given level.
void InitNode(uint8_t* n, uint16_t level);

// The node checksum: CRC-32C of the 1024 stored bytes with the checksum
// field (bytes 8..11) taken as zero, stored as a 4-byte integer in the file's
// byte order. It covers the bytes as they lie in the file, so it is computed
// and checked before any conversion.
//
// Computes and stores the checksum of a node image in native order (files
// are created native, so this is the file's order for every file the engine
// writes).
void SealNode(uint8_t* n);
// True when the checksum of `stored`, a node image exactly as it lies in a
// file whose byte-order word reads natively as `byte_order`, matches: the CRC
// of the stored bytes against the checksum field read in the file's order.
// Only the file's order is accepted.
bool NodeChecksumOk(const uint8_t* stored, uint32_t byte_order);

// Offsets of a node's entries, rebuilt from the image on every visit.
class NodeLayout {
 public:
  static constexpr int kMaxEntries = kNodeKeyAreaSize / 8 + 1;

  // Parses the entry chain; false when the count, the used bytes or an entry
  // length do not fit the key area.
  bool Parse(const uint8_t* node);

  int count() const { return count_; }
  uint16_t offset(int i) const { return offset_[i]; }  // offset(count()) = end of entries
  const uint8_t* entry(const uint8_t* node, int i) const { return node + offset_[i]; }
  int used() const { return offset_[count_] - int(kNodeKeyArea); }
  int free_space() const { return int(kNodeKeyAreaSize) - used(); }

  // Index of the first entry not less than `key` (count() when none); sets
  // *equal when that entry has exactly this key.
  int LowerBound(const uint8_t* node, const EntryKey& key, bool* equal) const;
  // Index of the last entry whose key is <= `key`, or -1.
  int LastNotAbove(const uint8_t* node, const EntryKey& key) const;
  // The same search, also telling which entries decided it: *below is the
  // greatest entry it found <= `key` and *above the least it found > `key`
  // (-1: none). Every key k with below <= k < above gets the same answer,
  // whether the entries are in order or not.
  int LastNotAbove(const uint8_t* node, const EntryKey& key, int* below, int* above) const;

  // Inserts `size` bytes of `entry` before entry i. REQUIRES: size <= free_space().
  void Insert(uint8_t* node, int i, const uint8_t* entry, int size);
  // Removes entry i.
  void Remove(uint8_t* node, int i);
  // Keeps entries [0, n) and drops the rest.
  void Truncate(uint8_t* node, int n);

 private:
  void StoreCounts(uint8_t* node) const;

  int count_ = 0;
  uint16_t offset_[kMaxEntries + 1] = {};
};

}  // namespace zem::btree
