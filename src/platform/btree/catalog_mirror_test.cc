/*
 * Tests the catalog mirror by writing one into a zeroed header region, editing raw bytes and
 * reading it back. The edits use literal offsets instead of the header's constants, so a shifted
 * layout shows up as a failure. Damage comes in two kinds: left as it is, it has to be caught by
 * the length or checksum tests; resealed with a fresh checksum, it reaches the row checks behind
 * them. The size limit is tried at its last fitting byte and one byte beyond.
 */
#include "platform/btree/catalog_mirror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/crc32c.h"
#include "platform/btree/payload.h"

namespace zem::btree {
namespace {

// A header region of exactly 8192 bytes on the heap, so that a read past its
// end is a real overrun (AddressSanitizer builds catch it).
struct Region {
  // All zeros is also the state of a region without a mirror.
  Region() : bytes(kHeaderRegionSize, 0) {}
  uint8_t* data() { return bytes.data(); }
  // Looks at 2560..6129 only, so the open marker behind the area does not count.
  bool AreaZero() const {
    for (std::size_t i = kMirrorLength; i < kMirrorAreaEnd; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
};

// Encodes a real catalog row with one index on the first column. Its length grows with the name
// and the column count: "clients" with six columns takes 83 bytes.
std::string Row(uint32_t id, const std::string& name, int columns) {
  Table t;
  t.id = id;
  t.name = name;
  for (int c = 0; c < columns; ++c) t.columns.push_back({"column" + std::to_string(c), kKeyText});
  t.indexes = {{uint8_t(id), {0}, true}};
  std::string row;
  EncodeTableRow(t, &row);
  return row;
}

// The ids come as 3, 1, 2, so the writer has to sort them. The block is 206 bytes: 2 for the
// count, 3 x 6 for the row headers, and rows of 83, 41 and 62 bytes.
CatalogMirror Sample() {
  CatalogMirror m;
  m.generation = 7;
  m.rows = {{3, Row(3, "orders", 4)}, {1, Row(1, "clients", 6)}, {2, Row(2, "items", 2)}};
  return m;
}

// Recomputes the checksum after an edit, so that a test reaches the layout
// checks behind it.
void Reseal(uint8_t* region) {
  uint32_t length = LoadLE32(region + kMirrorLength);
  uint32_t crc = Crc32c(region + kMirrorLength, 8);
  // The length may have been damaged by the test itself, so it is capped here to keep this read
  // inside the area. A length above the cap is refused before its checksum is looked at.
  crc = Crc32c(region + kMirrorBlock, std::min<std::size_t>(length, kMirrorMaxBlock), crc);
  StoreLE32(region + kMirrorCrc, crc);
}

TEST(CatalogMirrorTest, RoundTripIsLittleEndianAtTheDocumentedOffsets) {
  Region r;
  const CatalogMirror m = Sample();
  ASSERT_TRUE(WriteCatalogMirror(r.data(), m));
  std::optional<CatalogMirror> back = ReadCatalogMirror(r.data());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generation, 7u);
  ASSERT_EQ(back->rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Table ids are 1 to 3, so position i must hold id i + 1, whatever order the sample had.
    EXPECT_EQ(back->rows[i].first, i + 1) << "rows come back in rising table ids";
    EXPECT_EQ(back->rows[i].second, Row(uint32_t(i + 1),
                                        i == 0   ? "clients"
                                        : i == 1 ? "items"
                                                 : "orders",
                                        i == 0   ? 6
                                        : i == 1 ? 2
                                                 : 4));
  }

  // The bytes, field by field, little-endian.
  const uint8_t* p = r.data();
  const std::size_t length = CatalogMirrorBlockSize(m);
  EXPECT_EQ(p[2560], uint8_t(length));
  EXPECT_EQ(p[2561], uint8_t(length >> 8));
  EXPECT_EQ(p[2562], 0);
  EXPECT_EQ(p[2564], 7);
  // Recomputed from literal offsets: bytes 2560..2567 first, then the block, with the stored
  // checksum between them left out.
  EXPECT_EQ(LoadLE32(p + 2568), Crc32c(p + 2572, length, Crc32c(p + 2560, 8)));
  EXPECT_EQ(p[2572], 3);  // row count
  EXPECT_EQ(p[2573], 0);
  EXPECT_EQ(LoadLE32(p + 2574), 1u);  // first row: table 1
  EXPECT_EQ(LoadLE16(p + 2578), Row(1, "clients", 6).size());
  EXPECT_EQ(std::memcmp(p + 2580, Row(1, "clients", 6).data(), Row(1, "clients", 6).size()), 0);
  // Runs on to the region's end, so it also shows that the writer leaves the marker at 6130 alone.
  for (std::size_t i = 2572 + length; i < kHeaderRegionSize; ++i) {
    ASSERT_EQ(p[i], 0) << "byte " << i << " after the block";
  }
  for (std::size_t i = 0; i < 2560; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " before the mirror";

  // An empty catalog is a valid mirror of no rows.
  ASSERT_TRUE(WriteCatalogMirror(r.data(), CatalogMirror{1, {}}));
  back = ReadCatalogMirror(r.data());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->rows.empty());
  // Only the row count is stored, which is the shortest length the reader accepts.
  EXPECT_EQ(LoadLE32(p + 2560), 2u);

  // Rewriting a smaller mirror leaves no bytes of the larger one behind.
  ASSERT_TRUE(WriteCatalogMirror(r.data(), m));
  ASSERT_TRUE(WriteCatalogMirror(r.data(), CatalogMirror{8, {{5, "x"}}}));
  // The small block is 2 + 6 + 1 = 9 bytes, so everything from 2581 on must be zero again.
  for (std::size_t i = 2572 + 2 + 6 + 1; i < kHeaderRegionSize; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(CatalogMirrorTest, TheSizeLimitAndRefusedInput) {
  // Rows of 94 bytes: 100 bytes each with the row header; a block of 2 + n*100.
  auto rows_of = [](int n, std::size_t last_extra) {
    CatalogMirror m{1, {}};
    for (int i = 1; i <= n; ++i)
      m.rows.emplace_back(i, std::string(94 + (i == n ? last_extra : 0), 'r'));
    return m;
  };
  Region r;
  // 35 rows take 2 + 3500 = 3502 bytes; the last row gets the missing 56 and becomes 150 bytes
  // long.
  CatalogMirror exact = rows_of(35, kMirrorMaxBlock - (2 + 35 * 100));  // exactly 3558 bytes
  ASSERT_EQ(CatalogMirrorBlockSize(exact), kMirrorMaxBlock);
  ASSERT_TRUE(WriteCatalogMirror(r.data(), exact));
  ASSERT_TRUE(ReadCatalogMirror(r.data()).has_value());
  EXPECT_EQ(kMirrorBlock + kMirrorMaxBlock, std::size_t(kHdrOpenMarker))
      << "the block ends before the marker";

  // One byte more makes 3559, the smallest block that is refused.
  CatalogMirror over = rows_of(35, kMirrorMaxBlock - (2 + 35 * 100) + 1);
  EXPECT_FALSE(WriteCatalogMirror(r.data(), over));
  EXPECT_TRUE(r.AreaZero()) << "a catalog that does not fit leaves no mirror";
  EXPECT_EQ(InspectCatalogMirror(r.data(), nullptr), MirrorState::kAbsent);

  // A good mirror is written first, so the zero area checked below comes from the refused call and
  // not from an area that was already empty.
  ASSERT_TRUE(WriteCatalogMirror(r.data(), Sample()));
  EXPECT_FALSE(WriteCatalogMirror(r.data(), CatalogMirror{1, {{4, "a"}, {4, "b"}}}))
      << "one id twice";
  EXPECT_TRUE(r.AreaZero());
  // 70000 does not fit the 16-bit row length, which tops out at 65535.
  EXPECT_FALSE(WriteCatalogMirror(r.data(), CatalogMirror{1, {{4, std::string(70000, 'x')}}}));
  EXPECT_TRUE(r.AreaZero());

  // What the limit means in tables: the tests' six-column clients table, and
  // a table of ten columns with ten-letter names and three indexes.
  Table clients;
  clients.id = 1;
  clients.name = "clients";
  clients.columns = {{"id", kKeyInt32},  {"name", kKeyTextNoCase}, {"city", kKeyText},
                     {"born", kKeyDate}, {"balance", kKeyFloat64}, {"notes", kKeyText}};
  clients.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2, 1}, false}};
  Table ten;
  ten.id = 1;
  ten.name = "tablename1";
  for (int c = 0; c < 10; ++c)
    ten.columns.push_back({"columnnm" + std::to_string(10 + c), kKeyText});
  ten.indexes = {{1, {0}, true}, {2, {1, 2}, false}, {3, {3}, false}};
  std::string row;
  EncodeTableRow(clients, &row);
  EXPECT_EQ(row.size(), 79u);
  // 3556 bytes are left after the row count, and each row takes 79 + 6 = 85: 41 rows use 3485, a
  // 42nd would need 3570.
  EXPECT_EQ((kMirrorMaxBlock - 2) / (row.size() + kMirrorRowOverhead), 41u);
  EncodeTableRow(ten, &row);
  EXPECT_EQ(row.size(), 168u);
  // Here a row takes 168 + 6 = 174 bytes: 20 rows use 3480, and 21 would need 3654.
  EXPECT_EQ((kMirrorMaxBlock - 2) / (row.size() + kMirrorRowOverhead), 20u);
}

TEST(CatalogMirrorTest, DamagedMirrorsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> damage;
    MirrorState expected;
  };
  // The sample's block length, captured by the case that shortens the block.
  const std::size_t length = CatalogMirrorBlockSize(Sample());
  const Case cases[] = {
      {"intact", [](uint8_t*) {}, MirrorState::kValid},
      {"flipped row byte", [](uint8_t* p) { p[2600] ^= 0x10; }, MirrorState::kDamaged},
      {"flipped generation", [](uint8_t* p) { p[2564] ^= 1; }, MirrorState::kDamaged},
      {"flipped checksum", [](uint8_t* p) { p[2569] ^= 0x80; }, MirrorState::kDamaged},
      {"length one more", [](uint8_t* p) { StoreLE32(p + 2560, LoadLE32(p + 2560) + 1); },
       MirrorState::kDamaged},
      {"length 1", [](uint8_t* p) { StoreLE32(p + 2560, 1); }, MirrorState::kDamaged},
      {"length past the marker", [](uint8_t* p) { StoreLE32(p + 2560, 3559); },
       MirrorState::kDamaged},
      {"length huge", [](uint8_t* p) { StoreLE32(p + 2560, 0xFFFFFFF0u); }, MirrorState::kDamaged},
      {"length zeroed", [](uint8_t* p) { StoreLE32(p + 2560, 0); }, MirrorState::kDamaged},
      {"all zero", [](uint8_t* p) { std::memset(p + 2560, 0, 3570); }, MirrorState::kAbsent},
      {"garbage", [](uint8_t* p) { std::memset(p + 2560, 0xA5, 3570); }, MirrorState::kDamaged},
      // Resealed: the checksum holds, the layout must still be checked.
      {"resealed: row count too high",
       [](uint8_t* p) {
         // After the three real rows the walk stands at 206, the block's end, with no room for a
         // fourth row header.
         StoreLE16(p + 2572, 4);
         Reseal(p);
       },
       MirrorState::kDamaged},
      {"resealed: row count too low (bytes left over)",
       [](uint8_t* p) {
         // Two rows end at 2 + 89 + 47 = 138, which leaves the third row's 68 bytes unclaimed.
         StoreLE16(p + 2572, 2);
         Reseal(p);
       },
       MirrorState::kDamaged},
      {"resealed: row length past the block",
       [](uint8_t* p) {
         // Bytes 2578 and 2579 hold the first row's length; only 198 bytes follow them in the
         // block.
         StoreLE16(p + 2578, 0xFFFF);
         Reseal(p);
       },
       MirrorState::kDamaged},
      {"resealed: ids not rising",
       [](uint8_t* p) {
         // The first row now claims id 9, so the second row's id 2 fails to rise.
         StoreLE32(p + 2574, 9);
         Reseal(p);
       },
       MirrorState::kDamaged},
      {"resealed: block cut short",
       [length](uint8_t* p) {
         // The third row's bytes start at 144 in the block and need 62, but a length of 203 leaves
         // 59.
         StoreLE32(p + 2560, uint32_t(length - 3));
         Reseal(p);
       },
       MirrorState::kDamaged},
      {"marker set beside it", [](uint8_t* p) { StoreLE16(p + 6130, kOpenMarker); },
       MirrorState::kValid},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh intact mirror, so damage does not add up from one case to the
    // next.
    Region r;
    ASSERT_TRUE(WriteCatalogMirror(r.data(), Sample()));
    c.damage(r.data());
    CatalogMirror m;
    std::string why;
    EXPECT_EQ(InspectCatalogMirror(r.data(), &m, &why), c.expected) << c.what;
    EXPECT_EQ(ReadCatalogMirror(r.data()).has_value(), c.expected == MirrorState::kValid) << c.what;
    if (c.expected == MirrorState::kDamaged) {
      EXPECT_FALSE(why.empty()) << c.what;
      // Holds even where the walk had already read good rows before it failed, as with the row
      // count of 4.
      EXPECT_TRUE(m.rows.empty()) << c.what;
    }
  }
}

TEST(CatalogMirrorTest, RandomBytesNeverReadOutsideTheArea) {
  // The fixed seed makes each run scramble the same bytes, so a failing round can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    Region r;
    ASSERT_TRUE(WriteCatalogMirror(r.data(), Sample()));
    // Scramble a few bytes of the mirror, often resealed so that the layout
    // checks see them.
    int flips = 1 + int(rng() % 6);
    // The 80 bytes are the 12 of the length, generation and checksum, then the row count, the
    // first row's header and its first 60 bytes.
    for (int i = 0; i < flips; ++i) r.data()[2560 + rng() % 80] = uint8_t(rng());
    // Without a new checksum, changed bytes rarely get past the checksum test, so half of the
    // rounds are resealed to reach the row walk.
    if (round % 2 == 0) Reseal(r.data());
    CatalogMirror m;
    MirrorState s = InspectCatalogMirror(r.data(), &m);
    // Valid is a possible result: the reader does not decode the rows, so changed row bytes under
    // a fresh checksum pass. What must still hold is that the rows returned fill the stored length
    // exactly.
    if (s == MirrorState::kValid) {
      std::size_t size = 2;
      for (auto& row : m.rows) size += kMirrorRowOverhead + row.second.size();
      EXPECT_EQ(size, LoadLE32(r.data() + 2560));
    }
  }
}

}  // namespace
}  // namespace zem::btree
