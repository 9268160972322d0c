#include "platform/btree/index_fingerprint.h"

#include <cstring>

#include "platform/btree/node.h"

namespace zem::btree {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kP3 = 0x589965cc75374cc3ull;
constexpr uint64_t kSeed = 0x243f6a8885a308d3ull;

__extension__ typedef unsigned __int128 Uint128;

// 64x64 -> 128-bit multiply folded to 64 bits: every input bit reaches
// every output bit.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  Uint128 r = static_cast<Uint128>(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}

inline uint64_t Read64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);  // the bytes' order does not matter, only that it is fixed
  return w;
}
inline uint64_t Read32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Folds the key's 64-byte blocks into `h` while more than 64 bytes are left,
// on four lanes that do not wait for each other's multiplies (a record chunk
// is a long key); leaves *key and *n at what is left (17 to 64 bytes).
inline uint64_t HashLongStretch(uint64_t h, const uint8_t** key, std::size_t* n) {
  const uint8_t* p = *key;
  uint64_t h1 = h ^ kP0, h2 = h ^ kP2, h3 = h ^ kP3;
  for (; *n > 64; *n -= 64, p += 64) {
    h = Mix(Read64(p) ^ kP1, Read64(p + 8) ^ h);
    h1 = Mix(Read64(p + 16) ^ kP2, Read64(p + 24) ^ h1);
    h2 = Mix(Read64(p + 32) ^ kP3, Read64(p + 40) ^ h2);
    h3 = Mix(Read64(p + 48) ^ kP0, Read64(p + 56) ^ h3);
  }
  *key = p;
  return Mix(h ^ kP1, h1) ^ Mix(h2 ^ kP2, h3 ^ kP0);
}

// A 64-bit hash of one index entry. Keys up to 16 bytes (most) are read as
// two words that may overlap, which together hold every key byte; with the
// length among the fixed fields no two entries feed the same words.
inline uint64_t HashIndexEntry(uint64_t seed, uint8_t key_number, const uint8_t* key,
                               std::size_t key_length, int32_t record) {
  const uint64_t fixed =
      (uint64_t(key_number) << 40 | uint64_t(key_length) << 32 | uint32_t(record)) ^ seed;
  uint64_t a = 0, b = 0;
  uint64_t h = fixed;
  std::size_t n = key_length;
  if (n > 64) h = HashLongStretch(h, &key, &n);
  if (n > 16) {
    for (; n > 16; n -= 16, key += 16) h = Mix(Read64(key) ^ kP1, Read64(key + 8) ^ h);
    // The last 16 bytes, overlapping the chunks before them.
    key += n;
    n = 16;
    key -= 16;
  }
  if (n >= 8) {
    a = Read64(key);
    b = Read64(key + n - 8);
  } else if (n >= 4) {
    a = Read32(key);
    b = Read32(key + n - 4);
  } else if (n > 0) {
    a = uint64_t(key[0]) << 16 | uint64_t(key[n >> 1]) << 8 | key[n - 1];
  }
  h = Mix(a ^ kP0 ^ h, b ^ kP1);
  return Mix(h ^ kP2, fixed ^ kP3);
}

}  // namespace

void IndexFingerprint::Add(uint8_t key_number, const uint8_t* key, std::size_t key_length,
                           int32_t record) {
  Bucket& b = buckets_[std::size_t(BucketOf(record))];
  const uint64_t h = HashIndexEntry(kSeed, key_number, key, key_length, record);
  ++b.count;
  b.sum_a += h;
  // A second sum over a non-linear function of the hash: a set of changes
  // whose hashes cancel in one sum does not cancel in the other.
  b.sum_b += Mix(h ^ kP2, h ^ kP3);
  ++count_;
}

void IndexFingerprint::AddEntry(const uint8_t* entry) {
  // Every byte after the key number, the record number among them.
  Add(entry[kEntryKeyNumber], entry + kEntryFlags, std::size_t(EntrySize(entry)) - kEntryFlags,
      EntryRecord(entry));
}

void IndexFingerprint::Absorb(const IndexFingerprint& other) {
  for (int i = 0; i < kBuckets; ++i) {
    Bucket& b = buckets_[std::size_t(i)];
    const Bucket& o = other.buckets_[std::size_t(i)];
    b.count += o.count;
    b.sum_a += o.sum_a;
    b.sum_b += o.sum_b;
  }
  count_ += other.count_;
}

bool IndexFingerprint::Matches(const IndexFingerprint& other) const {
  return count_ == other.count_ && buckets_ == other.buckets_;
}

std::vector<bool> IndexFingerprint::DifferingBuckets(const IndexFingerprint& other) const {
  std::vector<bool> differ(kBuckets);
  for (int i = 0; i < kBuckets; ++i) differ[std::size_t(i)] = !(buckets_[i] == other.buckets_[i]);
  return differ;
}

}  // namespace zem::btree
