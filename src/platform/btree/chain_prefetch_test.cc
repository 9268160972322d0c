#include "platform/btree/chain_prefetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

class ChainPrefetchTest : public os::testing::FolderTest {
 protected:
  // A file of `links.size()` nodes: node i is a leaf (a level-1 node where
  // `levels` says so) whose nextLeaf is links[i] and whose other bytes are i.
  int MakeFile(const std::vector<uint32_t>& links, const std::vector<uint16_t>& levels = {}) {
    const std::string path = Path("chain.dat");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> bytes(kHeaderRegionSize + links.size() * kNodeSize);
    for (std::size_t i = 0; i < links.size(); ++i) {
      uint8_t* node = bytes.data() + NodeOffset(uint32_t(i));
      std::memset(node, int(i), kNodeSize);
      Store32(node + kNodeNextLeaf, links[i]);
      Store16(node + kNodeLevel, i < levels.size() ? levels[i] : 0);
    }
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    return fd;
  }
  static void ExpectNode(const uint8_t* image, uint32_t n) {
    EXPECT_EQ(image[kNodeSize - 1], uint8_t(n)) << "node " << n;
  }
};

// Whatever the order asked for, every node the file holds is given as it
// is stored: along the chain, across a jump, past a node that is no leaf
// and past a link out of the file. A node past the end is refused.
TEST_F(ChainPrefetchTest, GivesEveryNodeAsStoredWhateverTheOrderAsked) {
  // Chain 3 -> 0 -> 5 -> 1 -> 4 (level 1, not followed) -> 2 -> 99 (out of the file).
  const std::vector<uint32_t> links = {5, 4, 99, 0, 2, 1};
  const int fd = MakeFile(links, {0, 0, 0, 0, 1, 0});
  uint8_t image[kNodeSize];
  {
    ChainPrefetch chain(fd, kByteOrderWord, uint32_t(links.size()));
    for (uint32_t n : {3u, 0u, 5u, 1u, 4u, 2u, 0u, 0u, 5u, 3u}) {
      ASSERT_TRUE(chain.Take(n, image));
      ExpectNode(image, n);
    }
    EXPECT_FALSE(chain.Take(99, image));
    EXPECT_FALSE(chain.Take(6, image));
    ASSERT_TRUE(chain.Take(1, image));
    ExpectNode(image, 1);
  }
  ::close(fd);
}

// A chain that runs in a circle is read ahead no further than the ring,
// and the reader still gets each node it asks for.
TEST_F(ChainPrefetchTest, ACycleIsFollowedNoFurtherThanTheReaderTakes) {
  const int fd = MakeFile({1, 2, 0});
  uint8_t image[kNodeSize];
  {
    ChainPrefetch chain(fd, kByteOrderWord, 3);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(chain.Take(uint32_t(i % 3), image));
      ExpectNode(image, uint32_t(i % 3));
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace zem::btree
