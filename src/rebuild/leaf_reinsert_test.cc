/*
 * Checks how a leaf's entries reach a new file, and what readwrt2 reads from a file's header. A
 * leaf is built in memory, byte by byte, and handed to rbd_addall or AddLeafInKeyOrder together
 * with the fixture's control block. The tests then compare the returned code, the running highest
 * record number and the record total with what the target file holds. One table of leaves serves
 * twice: with fixed expectations for rbd_addall, and as input on which both functions must leave
 * the same file. The functions add to the highest and total they are given, so the tests start
 * these from zero.
 */
#include "rebuild/leaf_reinsert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/tree.h"
#include "platform/os/heap.h"

namespace zem::rebuild {
namespace {

using namespace btree;

// Builds a leaf in a node record, entry by entry, the way a file stores it.
class LeafBuilder {
 public:
  LeafBuilder() { std::memset(&node_, 0, sizeof(node_)); }
  // Appends an entry at the current end and stores the raised count. The layout is not judged
  // here, so that broken entries can be built too; the caller keeps the entries inside the node
  // and the length within one byte.
  LeafBuilder& Add(int key_number, const std::string& key, int32_t record, uint8_t flags,
                   int data_length) {
    uint8_t* e = node_.bytes + at_;
    // The length byte does not count itself. Key number, flags, four record bytes and the key
    // length make 7, so an empty key with 100 data bytes stores 107 and takes up 108 bytes; hence
    // the + 1 when at_ moves on.
    int length = 7 + int(key.size()) + data_length;
    e[kEntryLength] = uint8_t(length);
    e[kEntryKeyNumber] = uint8_t(key_number);
    e[kEntryFlags] = flags;
    Store32(e + kEntryRecord, uint32_t(record));
    e[kEntryKeyLength] = uint8_t(key.size());
    std::memcpy(e + kEntryKey, key.data(), key.size());
    for (int i = 0; i < data_length; ++i) e[kEntryKey + key.size() + i] = uint8_t(i * 7 + 1);
    at_ += std::size_t(length) + 1;
    return Count(++count_);
  }
  // Sets the stored count without adding entries.
  LeafBuilder& Count(int count) {
    // count_ keeps the true number, so a later Add would overwrite a false count set here: Count
    // has to come last in the chain.
    Store16(node_.bytes + kNodeKeyCount, uint16_t(count));
    return *this;
  }
  std::size_t end() const { return at_; }
  NodeRecord& node() { return node_; }

 private:
  NodeRecord node_;
  std::size_t at_ = kNodeKeyArea;
  int count_ = 0;
};

// Entries of 100 data bytes ending exactly at byte 1024 of the node.
LeafBuilder FullLeaf() {
  LeafBuilder b;
  int32_t record = 1;
  while (kNodeSize - b.end() >= 2 * 108) b.Add(249, "", record++, kFlagLast, 100);
  // The loop leaves 108 to 215 bytes free, so after its 8 header bytes this entry carries 100 to
  // 207 data bytes, below the 243 that an entry may hold.
  int last = int(kNodeSize - b.end()) - 8;  // one entry fills the rest
  b.Add(249, "", record, kFlagLast, last);
  return b;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, std::size_t(got));
  ::close(fd);
  return bytes;
}

class LeafReinsertTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The block must start zeroed, because NewTarget looks at its engine pointer before a file has
    // been opened.
    cb_ =
        static_cast<DbControlBlock*>(os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)));
    NewTarget();
  }
  void TearDown() override {
    mclose(cb_);
    os::MemFree(cb_);
    ChannelTest::TearDown();
  }
  // Closes the current target and creates a fresh, empty one.
  void NewTarget() {
    // The old file has to be closed before the block is cleared, since clearing drops the pointer
    // to its engine.
    if (cb_->engine != nullptr) mclose(cb_);
    std::memset(cb_, 0, sizeof(*cb_));
    path_ = (dir_ / ("target" + std::to_string(++targets_) + ".$$$")).string();
    ASSERT_EQ(bcreate(cb_, path_.c_str(), kOpenRead, 3, nullptr), kOk);
  }
  // Entries now in the target file.
  int EntriesInTarget() {
    // Walks the tree from a default key through the target's own pager, so the target must still
    // be open.
    Tree tree(cb_->engine->pager.get());
    Tree::Cursor c;
    EXPECT_EQ(tree.Seek(EntryKey{}, &c), kOk);
    int n = 0;
    for (; c.valid(); tree.Next(&c)) ++n;
    return n;
  }

  std::string path_;
  int targets_ = 0;
  DbControlBlock* cb_ = nullptr;
};

// A leaf and what rbd_addall must make of it in an empty target: its code, the entries then in the
// file, the highest record number and the records counted.
struct AddAllCase {
  const char* name;
  LeafBuilder leaf;
  int32_t result;
  int added;
  int32_t highest;
  int32_t total;
};

std::vector<AddAllCase> AddAllCases() {
  std::vector<AddAllCase> cases;
  cases.push_back({"empty leaf", LeafBuilder(), 0, 0, 0, 0});
  cases.push_back(
      {"count above 143", LeafBuilder().Add(249, "", 1, kFlagLast, 4).Count(144), -30, 0, 0, 0});
  // 0xFFFF is -1 as a signed 16-bit count, and is refused before an entry is looked at.
  cases.push_back(
      {"negative count", LeafBuilder().Add(249, "", 1, kFlagLast, 4).Count(0xFFFF), -30, 0, 0, 0});
  // The entry of key number 3 raises the highest number to 7 but is no record, so the total stays
  // 2.
  cases.push_back({"records counted",
                   LeafBuilder()
                       .Add(249, "", 5, kFlagLast, 10)
                       .Add(249, "", 6, kFlagLast, 0)
                       .Add(3, "key", 7, kFlagLast, 0),
                   0, 3, 7, 2});
  // Both chunks belong to record 9; the first lacks the last flag, so the second alone adds to the
  // total.
  cases.push_back({"continued record counted once",
                   LeafBuilder().Add(249, "", 9, 0x00, 243).Add(249, "", 9, 0x81, 5), 0, 2, 9, 1});
  cases.push_back({"continuation chunk short of 243 bytes",
                   LeafBuilder().Add(249, "", 9, 0x00, 100), -30, 0, 0, 0});
  cases.push_back({"bit 7 clear with 243 bytes is added, not counted",
                   LeafBuilder().Add(249, "", 4, 0x00, 243), 0, 1, 4, 0});
  // Derived entries are passed over before the highest number is updated, so it ends at 3 and not
  // at 1000.
  cases.push_back({"derived key numbers are walked over",
                   LeafBuilder()
                       .Add(240, "a", 1000, kFlagLast, 0)
                       .Add(241, "b", 1000, kFlagLast, 0)
                       .Add(242, "c", 1000, kFlagLast, 0)
                       .Add(246, "d", 1000, kFlagLast, 0)
                       .Add(249, "", 3, kFlagLast, 1),
                   0, 1, 3, 1});
  cases.push_back({"key number 0", LeafBuilder().Add(0, "", 1, kFlagLast, 1), -30, 0, 0, 0});
  cases.push_back({"key number 251", LeafBuilder().Add(251, "", 1, kFlagLast, 1), -30, 0, 0, 0});
  cases.push_back({"entries up to exactly byte 1024", FullLeaf(), 0, 9, 9, 9});
  // After the ninth entry the position is exactly 1024 while a tenth is still due. That is a
  // layout error, but the nine entries stay added.
  cases.push_back(
      {"count claims one entry more than the node holds", FullLeaf().Count(10), -30, 9, 9, 9});
  // The 240-byte key passes the layout check and is refused by the engine. The four entries before
  // it stay, the sixth is not reached, and the refused record 5 does not raise the highest number.
  cases.push_back({"engine refuses the fifth entry",
                   LeafBuilder()
                       .Add(1, "a", 1, kFlagLast, 0)
                       .Add(1, "b", 2, kFlagLast, 0)
                       .Add(1, "c", 3, kFlagLast, 0)
                       .Add(1, "d", 4, kFlagLast, 0)
                       .Add(1, std::string(240, 'e'), 5, kFlagLast, 0)
                       .Add(1, "f", 6, kFlagLast, 0),
                   kErrKeyTooLong, 4, 4, 0});
  return cases;
}

TEST_F(LeafReinsertTest, LayoutRulesCountsAndEngineCodes) {
  for (AddAllCase& c : AddAllCases()) {
    SCOPED_TRACE(c.name);
    NewTarget();
    int32_t highest = 0, total = 0;
    EXPECT_EQ(rbd_addall(&c.leaf.node(), cb_, &highest, &total), c.result);
    EXPECT_EQ(EntriesInTarget(), c.added);
    EXPECT_EQ(highest, c.highest);
    EXPECT_EQ(total, c.total);
  }
}

// What a run of leaves leaves in a new file written in key order.
struct Taken {
  std::vector<int32_t> results;
  int32_t highest = 0;
  int32_t total = 0;
  std::string file;  // the closed file's bytes
  bool operator==(const Taken&) const = default;
};

TEST_F(LeafReinsertTest, InKeyOrderALeafGoesInAsRbdAddallPutsIt) {
  using AddLeaf = int32_t (*)(NodeRecord*, DbControlBlock*, int32_t*, int32_t*);
  // Writes the leaves to a fresh target in key-order mode and collects the outcome. The leaves
  // come by value because the add functions take a mutable node.
  auto take = [&](std::vector<LeafBuilder> leaves, AddLeaf add) {
    NewTarget();
    EXPECT_EQ(bappendadds(cb_), kOk);
    Taken t;
    for (LeafBuilder& leaf : leaves)
      t.results.push_back(add(&leaf.node(), cb_, &t.highest, &t.total));
    EXPECT_EQ(mclose(cb_), kOk);
    // With the engine pointer cleared, the next NewTarget does not close this file a second time.
    std::memset(cb_, 0, sizeof(*cb_));
    t.file = ReadAll(path_);
    return t;
  };
  std::vector<std::pair<std::string, std::vector<LeafBuilder>>> runs;
  for (AddAllCase& c : AddAllCases()) runs.push_back({c.name, {c.leaf}});
  const LeafBuilder low = LeafBuilder().Add(1, "a", 1, kFlagLast, 3).Add(249, "", 1, kFlagLast, 9);
  const LeafBuilder high =
      LeafBuilder().Add(249, "", 2, kFlagLast, 9).Add(249, "", 3, kFlagLast, 9);
  // The last leaf has a count of 0 although entry bytes follow: nothing may be taken from it.
  runs.push_back({"leaves in key order", {low, high, FullLeaf().Count(0)}});
  // The second leaf starts below the last entry taken, so it is refused as a run and its entries
  // are settled one by one.
  runs.push_back({"a leaf below the one before", {high, low}});
  // The second leaf repeats record 1, the last entry of the first. The run is refused whole, then
  // the entry-by-entry way passes over the duplicate and still adds record 4.
  runs.push_back(
      {"a leaf overlapping the one before",
       {low, LeafBuilder().Add(249, "", 1, kFlagLast, 9).Add(249, "", 4, kFlagLast, 9)}});
  runs.push_back({"a leaf of derived entries alone, then its neighbours",
                  {low, LeafBuilder().Add(240, "x", 8, kFlagLast, 0), high}});
  for (auto& [what, leaves] : runs) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(take(leaves, &AddLeafInKeyOrder) == take(leaves, &rbd_addall));
  }
}

TEST_F(LeafReinsertTest, ZeroEntryLengthIsALayoutError) {
  LeafBuilder b;
  b.Add(249, "", 1, kFlagLast, 2);
  // This is the first entry's length byte. A length of 0 still lies inside the node, so it is the
  // separate check for zero that must catch it.
  b.node().bytes[kNodeKeyArea] = 0;
  int32_t highest = 0, total = 0;
  EXPECT_EQ(rbd_addall(&b.node(), cb_, &highest, &total), -30);
}

TEST_F(LeafReinsertTest, DuplicatesAreToleratedAndNotCounted) {
  LeafBuilder first;
  first.Add(249, "", 5, kFlagLast, 10);
  int32_t highest = 0, total = 0;
  ASSERT_EQ(rbd_addall(&first.node(), cb_, &highest, &total), 0);
  LeafBuilder again;
  // With the duplicate last, its code is still the current result when the loop ends, and
  // rbd_addall must turn it into 0.
  again.Add(249, "", 6, kFlagLast, 10).Add(249, "", 5, kFlagLast, 10);  // -46 on the last entry
  highest = 0;
  total = 0;
  EXPECT_EQ(rbd_addall(&again.node(), cb_, &highest, &total), 0);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(highest, 6);
  LeafBuilder raise;
  raise.Add(249, "", 7, kFlagLast, 10);
  raise.Add(249, "", 5, kFlagLast, 10);
  highest = 0;
  total = 0;
  EXPECT_EQ(rbd_addall(&raise.node(), cb_, &highest, &total), 0);
  EXPECT_EQ(highest, 7) << "a tolerated duplicate still counts for the highest number";
  EXPECT_EQ(total, 1);
}

TEST_F(LeafReinsertTest, ForeignByteOrderRecordNumbersAreConverted) {
  LeafBuilder b;
  b.Add(249, "", int32_t(Swap32(7)), kFlagLast, 3);
  uint32_t native = cb_->byteOrder;
  // With the block's order swapped, the stored number is converted back to 7; unconverted it would
  // be 117440512. Entries then go in through addkey instead of addentry.
  cb_->byteOrder = Swap32(native);
  int32_t highest = 0, total = 0;
  EXPECT_EQ(rbd_addall(&b.node(), cb_, &highest, &total), 0);
  // The real order is put back before TearDown closes the file.
  cb_->byteOrder = native;
  EXPECT_EQ(highest, 7);
}

TEST_F(LeafReinsertTest, MarkerWord) {
  // The new file is open for update: its marker is on disk.
  DbControlBlock* reader =
      static_cast<DbControlBlock*>(os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)));
  ASSERT_EQ(mclose(cb_), kOk);
  ASSERT_EQ(_bopen(reader, path_.c_str(), kOpenRead, 1), kOk);
  EXPECT_EQ(readwrt2(reader), 0) << "a cleanly closed file";
  mclose(reader);
  // Puts the marker into the closed file directly, so that its header reads like that of a file
  // still open for update.
  uint16_t marker = kOpenMarker;
  int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, &marker, 2, kHdrOpenMarker), 2);
  ::close(fd);
  ASSERT_EQ(_bopen(reader, path_.c_str(), kOpenRead, 1), kOk);
  EXPECT_EQ(readwrt2(reader), -40);
  mclose(reader);
  os::MemFree(reader);
  ASSERT_EQ(_bopen(cb_, path_.c_str(), kOpenWrite, 1), kOk);  // for TearDown
}

}  // namespace
}  // namespace zem::rebuild
