// IndexFingerprint over keys as long as a record chunk's, which are hashed
// 64 bytes at a time on several lanes.
#include "platform/btree/index_fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::btree {
namespace {

constexpr uint8_t kKeyNumber = 255;

IndexFingerprint Of(const std::string& key, int32_t record) {
  IndexFingerprint f;
  f.Add(kKeyNumber, reinterpret_cast<const uint8_t*>(key.data()), key.size(), record);
  return f;
}

// Every byte of a long key counts, wherever it falls among the lanes and the
// tail, and so does its length: a key one byte shorter or longer differs.
TEST(IndexFingerprintLongKeyTest, EveryByteAndTheLengthCount) {
  for (std::size_t length : {63u, 64u, 65u, 80u, 127u, 128u, 129u, 192u, 250u, 257u}) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key.push_back(char('a' + i % 23));
    const IndexFingerprint original = Of(key, 77);
    EXPECT_TRUE(Of(key, 77).Matches(original));
    EXPECT_FALSE(Of(key + 'x', 77).Matches(original)) << length;
    EXPECT_FALSE(Of(key.substr(0, length - 1), 77).Matches(original)) << length;
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = key;
      changed[i] ^= 0x40;
      EXPECT_FALSE(Of(changed, 77).Matches(original)) << "length " << length << " byte " << i;
    }
    // Two lanes' blocks swapped are another key.
    if (length > 64) {
      std::string swapped = key;
      for (std::size_t i = 0; i < 16; ++i) std::swap(swapped[i], swapped[i + 16]);
      EXPECT_FALSE(Of(swapped, 77).Matches(original)) << length;
    }
  }
}

}  // namespace
}  // namespace zem::btree
