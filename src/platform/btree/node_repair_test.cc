#include "platform/btree/node_repair.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/crc32c.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"

namespace zem::btree {
namespace {

using Image = std::array<uint8_t, kNodeSize>;

constexpr uint32_t kNative = kByteOrderWord;
const uint32_t kForeign = Swap32(kByteOrderWord);

// A sealed leaf of a few index entries and records, with free space after them.
Image SampleLeaf() {
  Image n{};
  InitNode(n.data(), 0);
  NodeLayout layout;
  EXPECT_TRUE(layout.Parse(n.data()));
  uint8_t entry[256];
  const uint8_t key[] = {0x80, 0x00, 0x00, 0x07};
  const std::string payload(120, 'p');
  for (int32_t record = 1; record <= 4; ++record) {
    const int size =
        BuildEntry(entry, EntryKey{1, key, sizeof key, record, 0}, kFlagLast, nullptr, 0);
    layout.Insert(n.data(), layout.count(), entry, size);
  }
  for (int32_t record = 1; record <= 4; ++record) {
    const int size =
        BuildEntry(entry, EntryKey{kKeyRecords, nullptr, 0, record, 0}, kFlagLast,
                   reinterpret_cast<const uint8_t*>(payload.data()), int(payload.size()));
    layout.Insert(n.data(), layout.count(), entry, size);
  }
  SealNode(n.data());
  return n;
}

// The same node as a big-endian file stores it: header fields and record
// numbers swapped, the checksum taken over that image and stored big-endian.
Image BigEndian(const Image& native) {
  Image n = native;
  NodeLayout layout;
  EXPECT_TRUE(layout.Parse(n.data()));
  for (int i = 0; i < layout.count(); ++i) {
    uint8_t* e = n.data() + layout.offset(i);
    Store32(e + kEntryRecord, Swap32(Load32(e + kEntryRecord)));
  }
  for (std::size_t at : {kNodeDownLink, kNodeNextLeaf}) Store32(&n[at], Swap32(Load32(&n[at])));
  for (std::size_t at : {kNodeLevel, kNodeKeyCount, kNodeUsed}) {
    Store16(&n[at], Swap16(Load16(&n[at])));
  }
  Store32(&n[kNodeChecksum], 0);
  Store32(&n[kNodeChecksum], Swap32(Crc32c(n.data(), n.size())));
  return n;
}

// Every kind of byte, in both byte orders and with several error values,
// comes back exactly: header fields, an entry's length byte, a record
// number, record data, free space, the last byte and the checksum field.
TEST(NodeRepairTest, OneDamagedByteIsPutRightExactly) {
  const Image native = SampleLeaf();
  NodeLayout layout;
  ASSERT_TRUE(layout.Parse(native.data()));
  const uint16_t first_record = layout.offset(4);  // the first key-249 entry
  struct Case {
    const char* what;
    uint16_t offset;
  };
  const Case cases[] = {
      {"downLink", 1},
      {"nextLeaf", 6},
      {"checksum field, first byte", 8},
      {"checksum field, last byte", 11},
      {"level", 12},
      {"keyCount", 15},
      {"bytes used", 16},
      {"an entry's length byte", 18},
      {"a record number", uint16_t(first_record + kEntryRecord + 1)},
      {"record data", uint16_t(first_record + kEntryKey + 60)},
      {"free space", uint16_t(kNodeKeyArea + layout.used() + 10)},
      {"the last byte", uint16_t(kNodeSize - 1)},
  };
  for (const bool big_endian : {false, true}) {
    const Image sound = big_endian ? BigEndian(native) : native;
    const uint32_t order = big_endian ? kForeign : kNative;
    ASSERT_TRUE(NodeChecksumOk(sound.data(), order));
    for (const Case& c : cases) {
      for (const uint8_t error : {0x01, 0x80, 0x5A, 0xFF}) {
        SCOPED_TRACE(std::string(c.what) + (big_endian ? ", big-endian" : "") + ", xor " +
                     std::to_string(error));
        Image damaged = sound;
        damaged[c.offset] ^= error;
        ASSERT_FALSE(NodeChecksumOk(damaged.data(), order));
        NodeByteRepair what;
        ASSERT_TRUE(RepairOneByte(damaged.data(), order, &what));
        EXPECT_EQ(damaged, sound);
        EXPECT_EQ(what.offset, c.offset);
        EXPECT_EQ(what.was, uint8_t(sound[c.offset] ^ error));
        EXPECT_EQ(what.now, sound[c.offset]);
        EXPECT_EQ(what.checksum_field(), c.offset >= 8 && c.offset < 12);
      }
    }
  }
}

// What one byte cannot explain is left alone: a sound node, two damaged
// bytes, the other byte order, and a correction that would leave entries
// that do not walk to the bytes-used field.
TEST(NodeRepairTest, WhatOneByteDoesNotExplainIsLeftAsItWas) {
  const Image sound = SampleLeaf();
  NodeLayout layout;
  ASSERT_TRUE(layout.Parse(sound.data()));
  const uint16_t data = uint16_t(layout.offset(5) + kEntryKey + 3);

  Image same = sound;
  EXPECT_FALSE(RepairOneByte(same.data(), kNative, nullptr));
  EXPECT_EQ(same, sound);

  const std::pair<uint16_t, uint16_t> pairs[] = {
      {data, uint16_t(data + 1)}, {18, data}, {data, 1000}, {9, data}, {12, 14}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
    Image damaged = sound;
    damaged[a] ^= 0x21;
    damaged[b] ^= 0x04;
    const Image before = damaged;
    EXPECT_FALSE(RepairOneByte(damaged.data(), kNative, nullptr));
    EXPECT_EQ(damaged, before);
  }

  // A sound little-endian node read as big-endian fails its checksum, and no
  // single byte explains it.
  Image other = sound;
  EXPECT_FALSE(RepairOneByte(other.data(), kForeign, nullptr));
  EXPECT_EQ(other, sound);

  // Sealed with a keyCount that does not match its entries: the byte the
  // checksum points at is found, but the node it gives is not plausible.
  Image implausible = sound;
  Store16(&implausible[kNodeKeyCount], uint16_t(layout.count() + 1));
  SealNode(implausible.data());
  ASSERT_FALSE(NodeStructurePlausible(implausible.data(), kNative));
  Image damaged = implausible;
  damaged[data] ^= 0x10;
  EXPECT_FALSE(RepairOneByte(damaged.data(), kNative, nullptr));
  EXPECT_EQ(damaged[data], uint8_t(implausible[data] ^ 0x10));
}

TEST(NodeRepairTest, StructureIsPlausibleOnlyWhenTheEntriesWalkToBytesUsed) {
  const Image sound = SampleLeaf();
  EXPECT_TRUE(NodeStructurePlausible(sound.data(), kNative));
  EXPECT_TRUE(NodeStructurePlausible(BigEndian(sound).data(), kForeign));
  Image empty{};
  InitNode(empty.data(), kLevelFree);
  EXPECT_TRUE(NodeStructurePlausible(empty.data(), kNative));

  struct Case {
    const char* what;
    std::size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"a non-zero byte after the entries", kNodeSize - 1, 1},
      {"bytes used one short", kNodeUsed, uint8_t(sound[kNodeUsed] - 1)},
      {"an entry too short for its fixed fields", kNodeKeyArea, 5},
      {"a key longer than its entry", kNodeKeyArea + kEntryKeyLength, 200},
      {"more entries than the walk finds", kNodeKeyCount, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image n = sound;
    n[c.offset] = c.value;
    EXPECT_FALSE(NodeStructurePlausible(n.data(), kNative));
  }
}

}  // namespace
}  // namespace zem::btree
