// Files in the other byte order: made by the generator's own converter
// (byte_order.h) and read by the engine's reading code (NodeChecksumOk,
// nodetonative, noderead) and by a whole rebuild. The generator makes the
// same records whatever the order, so every big-endian file here has a
// little-endian twin to compare with.
#include "tools/zemdb/testkit/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/header.h"
#include "platform/btree/node.h"
#include "platform/os/heap.h"
#include "platform/os/os_test_support.h"
#include "rebuild/rebuild_procedure.h"
#include "resources/resource_ids.h"
#include "tools/zemdb/cli.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

using namespace btree;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The line of `text` that starts with `label`, or "" when none does.
std::string Line(const std::string& text, const std::string& label) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) == 0) return line;
  }
  return "";
}

// A zero-filled control block from the engine heap, closed and freed at scope end.
struct Block {
  Block()
      : cb(static_cast<DbControlBlock*>(
            os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)))) {}
  ~Block() {
    if (cb->engine != nullptr) mclose(cb);
    os::MemFree(cb);
  }
  DbControlBlock* cb;
};

using Records = std::map<int32_t, Record>;

Records ScanAll(const std::string& path) {
  Records records;
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Open(path, false, &db), kOk) << path;
  if (!db) return records;
  EXPECT_EQ(db->ScanRecords([&](int32_t number, int status, const Record* r) {
    EXPECT_EQ(status, kOk) << path << " record " << number;
    if (r != nullptr) records[number] = *r;
    return true;
  }),
            kOk);
  EXPECT_EQ(db->Close(), kOk);
  return records;
}

// The generator's options for a twin pair: enough records for internal nodes
// above the leaves, and deletions that leave free nodes.
GenOptions TwinOptions(std::optional<FileByteOrder> order) {
  GenOptions options;
  options.records = 4000;
  options.tables = 3;
  options.delete_fraction = 0.6;
  options.seed = 11;
  options.schema = "koltab";
  options.byte_order = order;
  return options;
}

constexpr FileByteOrder kForeign =
    std::endian::native == std::endian::little ? FileByteOrder::kBig : FileByteOrder::kLittle;

class ByteOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::string error;
    ASSERT_EQ(Generate(twin_, TwinOptions(std::nullopt), &twin_result_, &error), kOk) << error;
    ASSERT_EQ(Generate(foreign_, TwinOptions(kForeign), &foreign_result_, &error), kOk) << error;
  }

  TestFolder dir_;
  std::string twin_ = dir_.File("twin.dat");
  std::string foreign_ = dir_.File("client.dat");
  GenResult twin_result_;
  GenResult foreign_result_;
};

TEST_F(ByteOrderTest, HeaderFieldsAreConvertedAndNothingElse) {
  FileByteOrder order;
  ASSERT_EQ(FileByteOrderOf(twin_, &order), kOk);
  EXPECT_EQ(order, NativeByteOrder());
  ASSERT_EQ(FileByteOrderOf(foreign_, &order), kOk);
  EXPECT_EQ(order, kForeign);
  EXPECT_EQ(foreign_result_.records.size(), twin_result_.records.size());

  std::vector<uint8_t> a = ReadBytes(twin_), b = ReadBytes(foreign_);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), kHeaderRegionSize);
  // The byte-order word as it lies in each file.
  const uint8_t little_word[4] = {1, 2, 3, 4}, big_word[4] = {4, 3, 2, 1};
  const uint8_t* foreign_word = kForeign == FileByteOrder::kBig ? big_word : little_word;
  EXPECT_TRUE(std::equal(foreign_word, foreign_word + 4, b.begin() + kHdrByteOrder));

  // Decoded, the two headers agree in every field but the word itself.
  HeaderFields fa = DecodeHeader(a.data()), fb = DecodeHeader(b.data());
  EXPECT_TRUE(fa.native());
  EXPECT_FALSE(fb.native());
  EXPECT_EQ(fb.byte_order, Swap32(fa.byte_order));
  EXPECT_EQ(fb.format, fa.format);
  EXPECT_EQ(fb.next_record, fa.next_record);
  EXPECT_EQ(fb.carried, fa.carried);
  EXPECT_EQ(fb.record_count, fa.record_count);
  EXPECT_EQ(fb.custom_length, fa.custom_length);
  EXPECT_EQ(fb.engine_version, fa.engine_version);
  EXPECT_EQ(fb.root, fa.root);
  EXPECT_EQ(fb.node_count, fa.node_count);
  EXPECT_EQ(fb.free_head, fa.free_head);
  EXPECT_EQ(fb.free_count, fa.free_count);
  EXPECT_EQ(fb.height, fa.height);
  EXPECT_EQ(fb.open_marker, fa.open_marker);
  EXPECT_EQ(fb.open_marker, 0) << "the marker is restored after the conversion";
  EXPECT_GT(fa.free_count, 0u) << "the twins should hold free nodes";
  EXPECT_GE(fa.height, 2) << "the twins should hold internal nodes";

  // Every other header byte (custom header, format, key types, the rest of
  // the region) is the same in both files; the integer fields differ only
  // as their byte order says.
  const std::pair<std::size_t, std::size_t> fields[] = {
      {kHdrNextRecord, 4}, {kHdrCarried, 4},       {kHdrRecordCount, 4}, {kHdrCustomLength, 4},
      {kHdrByteOrder, 4},  {kHdrEngineVersion, 4}, {kHdrRootNode, 4},    {kHdrNodeCount, 4},
      {kHdrFreeHead, 4},   {kHdrFreeCount, 4},     {kHdrTreeHeight, 2},  {kHdrOpenMarker, 2}};
  std::vector<bool> converted(kHeaderRegionSize, false);
  for (auto [at, size] : fields) {
    for (std::size_t i = 0; i < size; ++i) {
      converted[at + i] = true;
      EXPECT_EQ(b[at + i], a[at + size - 1 - i]) << "header byte " << at + i;
    }
  }
  for (std::size_t i = 0; i < kHeaderRegionSize; ++i) {
    if (!converted[i]) {
      EXPECT_EQ(b[i], a[i]) << "header byte " << i;
    }
  }
}

// Per node kind: the stored checksum verifies only in the file's own order,
// and nodetonative (as after diskread) and noderead both give the node of the
// native twin, entry record numbers and separator child numbers included.
TEST_F(ByteOrderTest, EveryNodeVerifiesAndConvertsToItsTwin) {
  Block twin, foreign;
  ASSERT_EQ(_bopen(twin.cb, twin_.c_str(), kOpenRead, 1), kOk);
  ASSERT_EQ(_bopen(foreign.cb, foreign_.c_str(), kOpenRead, 1), kOk);
  EXPECT_EQ(foreign.cb->byteOrder, Swap32(kByteOrderWord));
  EXPECT_EQ(foreign.cb->rootNode, twin.cb->rootNode);
  EXPECT_EQ(foreign.cb->nextRecord, twin.cb->nextRecord);
  EXPECT_EQ(foreign.cb->recordCount, twin.cb->recordCount);
  EXPECT_EQ(foreign.cb->customLength, twin.cb->customLength);
  EXPECT_EQ(std::memcmp(foreign.cb->customHeader, twin.cb->customHeader, kCustomHeaderSize), 0);
  ASSERT_EQ(NodeCountOf(foreign.cb), NodeCountOf(twin.cb));

  struct Kind {
    const char* name;
    bool (*is)(uint16_t level);
    int seen = 0;
    int separators = 0;  // internal: entries whose child number was compared
  };
  Kind kinds[] = {
      {"leaf", [](uint16_t level) { return level == 0; }},
      {"internal", [](uint16_t level) { return level != 0 && level != kLevelFree; }},
      {"free", [](uint16_t level) { return level == kLevelFree; }},
  };
  const int32_t count = NodeCountOf(twin.cb);
  for (int32_t n = 0; n < count; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    NodeRecord native{}, stored{}, verified{};
    ASSERT_EQ(diskread(twin.cb, &native, n), kOk);
    ASSERT_EQ(diskread(foreign.cb, &stored, n), kOk);
    EXPECT_TRUE(NodeChecksumOk(native.bytes, twin.cb->byteOrder));
    EXPECT_TRUE(NodeChecksumOk(stored.bytes, foreign.cb->byteOrder));
    EXPECT_FALSE(NodeChecksumOk(stored.bytes, kByteOrderWord)) << "only the file's order counts";
    EXPECT_FALSE(NodeChecksumOk(native.bytes, Swap32(kByteOrderWord)));

    NodeRecord converted = stored;
    nodetonative(&converted, foreign.cb->byteOrder);
    // The checksum field holds the stored CRC, of the foreign image: the
    // rest of the node is the twin's, byte for byte.
    EXPECT_EQ(NodeRecordNumber(converted), n);
    EXPECT_TRUE(std::equal(native.bytes, native.bytes + kNodeChecksum, converted.bytes));
    EXPECT_TRUE(std::equal(native.bytes + kNodeChecksum + 4, native.bytes + kNodeSize,
                           converted.bytes + kNodeChecksum + 4));
    ASSERT_EQ(noderead(foreign.cb, &verified, n), kOk);
    EXPECT_EQ(std::memcmp(verified.bytes, converted.bytes, kNodeSize), 0);

    const uint16_t level = NodeRecordLevel(native);
    for (Kind& k : kinds) {
      if (!k.is(level)) continue;
      ++k.seen;
      if (level == 0 || level == kLevelFree) continue;
      NodeLayout layout;
      ASSERT_TRUE(layout.Parse(converted.bytes));
      for (int i = 0; i < layout.count(); ++i) {
        const uint8_t* e = layout.entry(converted.bytes, i);
        ASSERT_EQ(EntryDataLength(e), 4);
        EXPECT_LT(EntryChild(e), uint32_t(count));
        ++k.separators;
      }
    }
  }
  for (const Kind& k : kinds) {
    EXPECT_GT(k.seen, 0) << "no " << k.name << " node in the twins";
  }
  EXPECT_GT(kinds[1].separators, 0);
}

TEST_F(ByteOrderTest, WritersAndTheRecordLevelApiRefuseAForeignFile) {
  const std::vector<uint8_t> before = ReadBytes(foreign_);
  Block writer;
  EXPECT_EQ(_bopen(writer.cb, foreign_.c_str(), kOpenRead | kOpenWrite, 1), kErrByteOrder);
  EXPECT_EQ(writer.cb->engine, nullptr);
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Open(foreign_, false, &db), kErrByteOrder);
  EXPECT_EQ(Database::Open(foreign_, true, &db), kErrByteOrder);
  // Opened to be read, the engine refuses every write and the tree.
  Block reader;
  ASSERT_EQ(_bopen(reader.cb, foreign_.c_str(), kOpenRead, 1), kOk);
  uint8_t key[1] = {0};
  reader.cb->keyNumber = kKeyRecords;
  reader.cb->keyAddress = key;
  reader.cb->recordNumber = 999999;
  reader.cb->keyFlags = kFlagLast;
  EXPECT_EQ(addkey(reader.cb, kAddKeyMode), kErrReadOnly);
  EXPECT_EQ(hdrupdte(reader.cb), kErrReadOnly);
  EXPECT_EQ(csetrec(reader.cb, 5), kErrReadOnly);
  EXPECT_EQ(mclose(reader.cb), kOk);
  EXPECT_EQ(ReadBytes(foreign_), before) << "the file is only read";
}

TEST_F(ByteOrderTest, DamageInAForeignNodeFailsItsChecksum) {
  std::vector<uint8_t> bytes = ReadBytes(foreign_);
  const HeaderFields f = DecodeHeader(bytes.data());
  const std::size_t root = NodeOffset(f.root);
  bytes[root + kNodeKeyArea + 5] ^= 0x10;  // inside the first entry
  std::string damaged = dir_.File("damaged.dat");
  WriteBytes(damaged, bytes);

  Block b;
  ASSERT_EQ(_bopen(b.cb, damaged.c_str(), kOpenRead, 1), kOk);
  NodeRecord node{};
  EXPECT_EQ(noderead(b.cb, &node, int32_t(f.root)), kErrChecksum);
  ASSERT_EQ(diskread(b.cb, &node, int32_t(f.root)), kOk) << "diskread returns it unverified";
  EXPECT_FALSE(NodeChecksumOk(node.bytes, b.cb->byteOrder));
  EXPECT_FALSE(NodeChecksumOk(node.bytes, kByteOrderWord));
}

TEST_F(ByteOrderTest, ConvertingBackGivesTheTwinByteForByte) {
  std::string copy = dir_.File("copy.dat");
  std::filesystem::copy_file(foreign_, copy);
  std::string error;
  ASSERT_EQ(ConvertByteOrder(copy, kForeign, &error), kOk) << "already in that order: " << error;
  EXPECT_EQ(ReadBytes(copy), ReadBytes(foreign_));
  ASSERT_EQ(ConvertByteOrder(copy, NativeByteOrder(), &error), kOk) << error;
  EXPECT_EQ(ReadBytes(copy), ReadBytes(twin_));

  // A byte-order word of neither order is refused and the file left alone.
  std::vector<uint8_t> bytes = ReadBytes(twin_);
  StoreLE32(bytes.data() + kHdrByteOrder, 0x11223344);
  std::string odd = dir_.File("odd.dat");
  WriteBytes(odd, bytes);
  EXPECT_EQ(ConvertByteOrder(odd, kForeign, &error), kErrCorrupt);
  EXPECT_EQ(ReadBytes(odd), bytes);
}

TEST_F(ByteOrderTest, CommandLineMakesAndShowsForeignFiles) {
  std::string path = dir_.File("cli.dat");
  CliRun gen =
      Zemdb({"gen", path, "--records", "4000", "--tables", "3", "--delete-fraction", "0.6",
             "--seed", "11", "--schema", "koltab", "--byte-order", ByteOrderName(kForeign)});
  ASSERT_EQ(gen.code, kExitOk) << gen.err;
  EXPECT_NE(gen.out.find(std::string(ByteOrderName(kForeign)) + "-endian"), std::string::npos)
      << gen.out;
  EXPECT_EQ(ReadBytes(path), ReadBytes(foreign_)) << "the same arguments give the same bytes";
  std::string native_path = dir_.File("native.dat");
  ASSERT_EQ(Zemdb({"gen", native_path, "--records", "10", "--byte-order",
                   ByteOrderName(NativeByteOrder())})
                .code,
            kExitOk);
  FileByteOrder order;
  ASSERT_EQ(FileByteOrderOf(native_path, &order), kOk);
  EXPECT_EQ(order, NativeByteOrder());
  EXPECT_EQ(Zemdb({"gen", dir_.File("x.dat"), "--records", "5", "--byte-order", "middle"}).code,
            kExitFailure);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.dat")));

  // info reads the foreign file: the same header values and node usage as
  // its twin, every checksum good; only the record-level part is refused.
  CliRun a = Zemdb({"info", twin_}), b = Zemdb({"info", foreign_});
  ASSERT_EQ(a.code, kExitOk) << a.err;
  ASSERT_EQ(b.code, kExitOk) << b.err;
  EXPECT_EQ(Line(a.out, "byte order:"), "byte order:         native");
  EXPECT_EQ(Line(b.out, "byte order:"), "byte order:         foreign");
  for (const char* label :
       {"format:", "engine version:", "signature:", "schema name:", "custom length:",
        "next record:", "record count:", "carried value:", "open marker:", "nodes:", "root:",
        "tree height:", "free nodes:", "node usage:", "leaf fill:"}) {
    EXPECT_FALSE(Line(b.out, label).empty()) << label;
    EXPECT_EQ(Line(b.out, label), Line(a.out, label));
  }
  EXPECT_EQ(b.out.find("bad checksum"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("unavailable (" + std::string(ErrorText(kErrByteOrder)) + ")"),
            std::string::npos)
      << b.out;
}

// Writes an entry into `node` at `at` as a foreign-order file holds it (record number
// swapped; `data` given as stored) and returns where the next one starts.
std::size_t PutForeignEntry(uint8_t* node, std::size_t at, int32_t record,
                            const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  node[at + kEntryLength] = uint8_t(7 + key.size() + data.size());
  node[at + kEntryKeyNumber] = 5;
  node[at + kEntryFlags] = kFlagLast;
  Store32(node + at + kEntryRecord, Swap32(uint32_t(record)));
  node[at + kEntryKeyLength] = uint8_t(key.size());
  std::copy(key.begin(), key.end(), node + at + kEntryKey);
  std::copy(data.begin(), data.end(), node + at + kEntryKey + key.size());
  return at + 8 + key.size() + data.size();
}

// A child number's 4 bytes as a file of the other order holds them.
std::vector<uint8_t> ForeignChild(uint32_t child) {
  std::vector<uint8_t> bytes(4);
  Store32(bytes.data(), Swap32(child));
  return bytes;
}

struct Converted {
  std::size_t at;                 // entry offset
  int32_t record;                 // its record number after the conversion
  std::optional<uint32_t> child;  // its child number after the conversion, if it has one
};

// nodetonative on hand-made foreign nodes: what it converts, and where its
// walk over the entries stops (everything past that point stays as stored).
TEST(NodeToNativeTest, ConvertsEntriesUpToTheFirstThatDoesNotFit) {
  struct Case {
    const char* name;
    uint16_t level;
    std::vector<Converted> (*build)(uint8_t* n);
  };
  const Case cases[] = {
      {"leaf: up to the zero bytes", 0,
       [](uint8_t* n) {
         std::size_t b = PutForeignEntry(n, kNodeKeyArea, 1, {1, 2}, {0, 0, 0, 7});
         PutForeignEntry(n, b, -2, {}, {8});
         return std::vector<Converted>{{kNodeKeyArea, 1, {}}, {b, -2, {}}};
       }},
      {"leaf: an entry that would cross the node's end", 0,
       [](uint8_t* n) {
         const std::size_t end = kNodeSize - 20;
         PutForeignEntry(n, kNodeKeyArea, 3, {},
                         std::vector<uint8_t>(end - kNodeKeyArea - 8, 0x5A));
         PutForeignEntry(n, end, 4, {}, {});
         n[end] = 40;  // 41 bytes from here: 21 past the node's end
         return std::vector<Converted>{{kNodeKeyArea, 3, {}}};
       }},
      {"leaf: an entry too short for its fixed fields", 0,
       [](uint8_t* n) {
         std::size_t b = PutForeignEntry(n, kNodeKeyArea, 5, {}, {});
         PutForeignEntry(n, b, 6, {}, {});
         n[b] = 5;  // 6 bytes: no key length byte
         PutForeignEntry(n, b + 6, 7, {}, {});
         return std::vector<Converted>{{kNodeKeyArea, 5, {}}};
       }},
      {"internal: separators' child numbers", 2,
       [](uint8_t* n) {
         std::size_t b = PutForeignEntry(n, kNodeKeyArea, 8, {0x80, 0, 0, 1}, ForeignChild(9));
         PutForeignEntry(n, b, 9, {0x80, 0, 0, 2}, ForeignChild(256));
         return std::vector<Converted>{{kNodeKeyArea, 8, 9u}, {b, 9, 256u}};
       }},
      {"internal: data of another length is no child number", 1,
       [](uint8_t* n) {
         PutForeignEntry(n, kNodeKeyArea, 10, {1}, {0, 0, 0, 9, 9});
         return std::vector<Converted>{{kNodeKeyArea, 10, {}}};
       }},
      {"free node", kLevelFree, [](uint8_t*) { return std::vector<Converted>{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool internal = c.level != 0 && c.level != kLevelFree;
    NodeRecord node{};
    uint8_t* n = node.bytes;
    Store32(n + kNodeDownLink, Swap32(internal ? 3 : kNoNode));
    Store32(n + kNodeNextLeaf, Swap32(c.level == 0 ? 12 : kNoNode));
    Store32(n + kNodeChecksum, Swap32(0xC0FFEE));
    Store16(n + kNodeLevel, Swap16(c.level));
    Store16(n + kNodeKeyCount, Swap16(1));  // the walk does not go by the count
    Store16(n + kNodeUsed, Swap16(77));
    const std::vector<Converted> converted = c.build(n);
    Store32(n + kNodeRecordNumber, 42);

    NodeRecord same = node;
    nodetonative(&same, kByteOrderWord);
    EXPECT_EQ(std::memcmp(same.bytes, node.bytes, kNodeRecordSize), 0) << "a native node stays";

    NodeRecord out = node;
    nodetonative(&out, Swap32(kByteOrderWord));
    EXPECT_EQ(NodeRecordDownLink(out), internal ? 3u : kNoNode);
    EXPECT_EQ(NodeRecordNextLeaf(out), c.level == 0 ? 12u : kNoNode);
    EXPECT_EQ(Load32(out.bytes + kNodeChecksum), 0xC0FFEEu);
    EXPECT_EQ(NodeRecordLevel(out), c.level);
    EXPECT_EQ(NodeRecordKeyCount(out), 1);
    EXPECT_EQ(NodeUsed(out.bytes), 77);
    EXPECT_EQ(NodeRecordNumber(out), 42) << "bookkeeping is no part of the node";

    // Bytes the conversion may change: the header fields and, per converted
    // entry, its record number and child number. All others stay as stored.
    std::vector<bool> may_change(kNodeSize, false);
    std::fill(may_change.begin(), may_change.begin() + kNodeKeyArea, true);
    for (const Converted& e : converted) {
      EXPECT_EQ(EntryRecord(out.bytes + e.at), e.record) << "entry at " << e.at;
      std::fill_n(may_change.begin() + std::ptrdiff_t(e.at + kEntryRecord), 4, true);
      if (e.child) {
        EXPECT_EQ(EntryChild(out.bytes + e.at), *e.child) << "entry at " << e.at;
        std::fill_n(may_change.begin() + std::ptrdiff_t(EntryData(out.bytes + e.at) - out.bytes), 4,
                    true);
      }
    }
    for (std::size_t i = 0; i < kNodeSize; ++i) {
      if (!may_change[i]) {
        ASSERT_EQ(out.bytes[i], node.bytes[i]) << "byte " << i;
      }
    }
  }
}

// The real proof: the rebuild's node stage reads the foreign source (every
// node with diskread + nodetonative, or the leaf chain with noderead) and
// writes a native file that holds every record of the twin.
class ByteOrderRebuildTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    twin_ = (dir_ / "twin.dat").string();
    foreign_ = (dir_ / "client.dat").string();
    rebuilt_ = (dir_ / "client.$$$").string();
    std::string error;
    ASSERT_EQ(Generate(twin_, TwinOptions(std::nullopt), &twin_result_, &error), kOk) << error;
    GenResult foreign_result;
    ASSERT_EQ(Generate(foreign_, TwinOptions(kForeign), &foreign_result, &error), kOk) << error;
  }

  int32_t Rebuild(const std::string& path, bool compact) {
    EngineContext context = 0;
    DBInit(&context);
    int32_t rc = rebuild::rbd_rebuild(&context, path.c_str(), compact ? 1 : 0);
    DBDone(&context);
    channel::testing::DrainAll(view_);
    return rc;
  }

  std::string DumpText(const std::string& path) {
    std::ostringstream out, err;
    EXPECT_EQ(Dump(path, DumpOptions{}, out, err), kExitOk) << err.str();
    return out.str();
  }

  std::string twin_;
  std::string foreign_;
  std::string rebuilt_;
  GenResult twin_result_;
};

TEST_F(ByteOrderRebuildTest, RebuildOfAForeignFileHoldsEveryRecord) {
  const Records expected = ScanAll(twin_);
  ASSERT_EQ(expected.size(), twin_result_.records.size());
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "rebuild");
    std::filesystem::remove(rebuilt_);
    ASSERT_EQ(Rebuild(foreign_, compact), 0);
    FileByteOrder order;
    ASSERT_EQ(FileByteOrderOf(rebuilt_, &order), kOk);
    EXPECT_EQ(order, NativeByteOrder()) << "the result is native";

    EXPECT_EQ(ScanAll(rebuilt_), expected);
    EXPECT_EQ(DumpText(rebuilt_), DumpText(twin_));
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(rebuilt_, false, &db), kOk);
    EXPECT_EQ(FindingTexts(db->Verify()), std::vector<std::string>{});
    EXPECT_EQ(db->next_record(), DecodeHeader(ReadBytes(twin_).data()).next_record);
    EXPECT_EQ(db->record_count(), int32_t(expected.size()));
    EXPECT_EQ(db->Close(), kOk);

    for (const std::string& line : view_.Lines(res::IDC_LOG_LIST)) {
      EXPECT_EQ(line.find("Bad node"), std::string::npos) << line;
      EXPECT_EQ(line.find("checksum"), std::string::npos) << line;
    }
  }
}

// The nodes' checksums, not the byte-order word alone, tell the order of a
// file whose header region is damaged; verify says so and a rebuild restores
// the region and brings back every record.
TEST_F(ByteOrderRebuildTest, AForeignFileWithADamagedHeaderIsReadInItsOwnOrder) {
  const std::string expected = DumpText(twin_);
  const std::vector<uint8_t> original = ReadBytes(foreign_);
  const struct {
    const char* name;
    std::size_t offset, size;
  } cases[] = {{"byte-order word zeroed", kHdrByteOrder, 4}, {"first 4 KiB zeroed", 0, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rebuilt_);
    std::vector<uint8_t> bytes = original;
    std::fill_n(bytes.begin() + long(c.offset), c.size, uint8_t(0));
    WriteBytes(foreign_, bytes);

    const VerifyOutcome verify = VerifyFile(foreign_);
    EXPECT_EQ(verify.status, VerifyStatus::kDamaged);
    ASSERT_EQ(verify.findings.size(), 1u);
    EXPECT_EQ(
        verify.findings[0].text.rfind("header: damaged; zemdb rebuild restores it from the nodes "
                                      "(",
                                      0),
        0u)
        << verify.findings[0].text;

    ASSERT_EQ(Rebuild(foreign_, false), 0);
    EXPECT_EQ(DumpText(rebuilt_), expected);
    const std::string order_line = std::string("Header: byte order restored: ") +
                                   (kForeign == FileByteOrder::kBig ? "big" : "little") +
                                   "-endian, by the checksums of ";
    const std::vector<std::string> lines = view_.Lines(res::IDC_LOG_LIST);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(order_line, 0) == 0; }),
              1);
    view_.ListClear(res::IDC_LOG_LIST);
  }
}

// The header values a rebuild carries over (custom header, carried value)
// come over converted from the source's byte order: read as stored, a
// custom-header length of 194 would be 0xC2000000 and the custom header (with
// its signature) would be dropped.
TEST_F(ByteOrderRebuildTest, RebuildOfAForeignFileCarriesItsHeader) {
  // Both twins with a carried value whose bytes differ in either order.
  std::string carried = (dir_ / "carried.dat").string();
  std::vector<uint8_t> bytes = ReadBytes(twin_);
  Store32(bytes.data() + kHdrCarried, 0x01020304);
  WriteBytes(carried, bytes);
  std::string error;
  ASSERT_EQ(ConvertByteOrder(carried, kForeign, &error), kOk) << error;
  WriteBytes(twin_, bytes);

  ASSERT_EQ(Rebuild(twin_, false), 0);
  ASSERT_EQ(Rebuild(carried, false), 0);
  const std::vector<uint8_t> a = ReadBytes((dir_ / "twin.$$$").string());
  const std::vector<uint8_t> b = ReadBytes((dir_ / "carried.$$$").string());
  ASSERT_GE(a.size(), kHeaderRegionSize);
  ASSERT_GE(b.size(), kHeaderRegionSize);
  HeaderFields fa = DecodeHeader(a.data()), fb = DecodeHeader(b.data());
  EXPECT_EQ(fa.carried, 0x01020304);
  EXPECT_EQ(fb.carried, fa.carried);
  EXPECT_EQ(fb.custom_length, fa.custom_length);
  EXPECT_EQ(fb.next_record, fa.next_record);
  EXPECT_EQ(fb.record_count, fa.record_count);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + kCustomHeaderSize, b.begin()));
}

}  // namespace
}  // namespace zem::zemdb
