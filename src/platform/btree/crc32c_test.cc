#include "platform/btree/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace zem::btree {
namespace {

TEST(Crc32cTest, KnownValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32c(digits, sizeof digits), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable(digits, sizeof digits), 0xE3069283u);
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  // With no bytes the inversions on entry and exit cancel out, and the null pointer is not read.
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
}

// Every length and alignment, and a range in pieces chained through `crc`,
// gives the table-driven value: short ranges, and ranges long enough to be
// taken in interleaved lanes once, twice or thrice.
TEST(Crc32cTest, MatchesTheTableDrivenValue) {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(3200);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size <= 3100; size += (size < 40 ? 1 : 37)) {
      const uint8_t* p = bytes.data() + offset;
      ASSERT_EQ(Crc32c(p, size), Crc32cPortable(p, size)) << offset << " " << size;
      for (std::size_t cut : {std::size_t(0), size / 3, size}) {
        EXPECT_EQ(Crc32c(p + cut, size - cut, Crc32c(p, cut)), Crc32cPortable(p, size))
            << offset << " " << size << " " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace zem::btree
