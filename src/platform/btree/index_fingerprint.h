// Order-independent fingerprints of index entries, so that the entries an
// index holds and the entries its records derive can be compared without
// sorting either side or looking anything up.
//
// An entry (key number, key bytes, record number) contributes a 64-bit hash
// to one of kBuckets buckets chosen by its record number: the bucket keeps
// the count, the sum of the hashes and the sum of a second, non-linear mix of
// them. Two multisets of entries have equal fingerprints exactly when they
// are equal, but for a chance of about 2^-64 per bucket.
// Buckets that differ tell which record numbers a mismatch involves: only
// entries whose record falls into such a bucket need a closer look.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zem::btree {

class IndexFingerprint {
 public:
  static constexpr int kBuckets = 1024;

  IndexFingerprint() : buckets_(kBuckets) {}

  void Add(uint8_t key_number, const uint8_t* key, std::size_t key_length, int32_t record);

  // A whole entry as stored (native order): its ordering key, flags and data.
  void AddEntry(const uint8_t* entry);

  // Adds the entries `other` holds, as if each had been added here.
  void Absorb(const IndexFingerprint& other);

  uint64_t count() const { return count_; }
  // True when every bucket of the two fingerprints agrees.
  bool Matches(const IndexFingerprint& other) const;
  // Per bucket: true where the two fingerprints differ.
  std::vector<bool> DifferingBuckets(const IndexFingerprint& other) const;

  // The bucket of the entries of a record.
  static int BucketOf(int32_t record) { return int((uint32_t(record) * 0x9E3779B1u) >> 22); }

 private:
  struct Bucket {
    uint64_t count = 0;
    uint64_t sum_a = 0;  // wrapping sum of the hashes
    uint64_t sum_b = 0;  // wrapping sum of a mix of each hash
    bool operator==(const Bucket&) const = default;
  };
  static_assert(kBuckets == 1 << 10, "BucketOf takes the top 10 bits");

  std::vector<Bucket> buckets_;
  uint64_t count_ = 0;
};

// Fingerprints per key number; null where a key number has no entries.
using FingerprintsByKey = std::array<std::unique_ptr<IndexFingerprint>, 256>;

}  // namespace zem::btree
