// KeyStore: copies of ordering keys, packed one after another in the order
// given, with a budget of bytes the caller keeps to (Fits).
//
// Verify keeps here the bounds of the leaves it checks in one pass over the
// file, as the walk of the internal nodes meets them: a leaf is then checked
// against bytes beside its neighbours' instead of against entries of
// internal nodes scattered over the node cache. A rebuild's plan keeps here
// the first key of each leaf.
//
// One key:
//   offset  size  field
//   0       1     key number
//   1       1     key length L
//   2       1     chunk
//   3       4     record number (native order)
//   7       L     key bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/btree/node.h"

namespace zem::btree {

class KeyStore {
 public:
  static constexpr std::size_t kHeadSize = 7;
  static constexpr std::size_t kLargest = kHeadSize + UINT8_MAX;  // the most one key takes

  explicit KeyStore(std::size_t budget) : budget_(budget) {}

  static std::size_t SizeOf(const EntryKey& key) { return kHeadSize + key.key_length; }

  std::size_t size() const { return bytes_.size(); }  // bytes taken

  // Whether `bytes` more fit within the budget.
  bool Fits(std::size_t bytes) const { return bytes_.size() + bytes <= budget_; }

  // Copies `key` and gives its place. The budget is reserved at the first
  // key (untouched, it costs no memory), so that keys within it never move.
  uint32_t Add(const EntryKey& key) {
    if (bytes_.capacity() < budget_) bytes_.reserve(budget_);
    const auto at = uint32_t(bytes_.size());
    bytes_.resize(bytes_.size() + SizeOf(key));
    uint8_t* out = bytes_.data() + at;
    out[0] = key.key_number;
    out[1] = key.key_length;
    out[2] = key.chunk;
    std::memcpy(out + 3, &key.record, sizeof key.record);
    if (key.key_length > 0) std::memcpy(out + kHeadSize, key.key, key.key_length);
    return at;
  }

  // The key at `at`; its bytes stay valid until Clear, or an Add past the
  // budget.
  EntryKey At(uint32_t at) const {
    const uint8_t* in = bytes_.data() + at;
    EntryKey key;
    key.key_number = in[0];
    key.key_length = in[1];
    key.chunk = in[2];
    std::memcpy(&key.record, in + 3, sizeof key.record);
    key.key = in + kHeadSize;
    return key;
  }

  // Where the key at `at` lies (to prefetch it).
  const uint8_t* Address(uint32_t at) const { return bytes_.data() + at; }

  // Forgets every key, keeping the memory for the next ones.
  void Clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t budget_;
};

}  // namespace zem::btree
