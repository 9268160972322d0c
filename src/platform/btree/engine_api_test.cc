/*
 * Exercises the keyed-file engine through its control-block calls on real files in a temporary
 * folder. A test fills a zeroed block, creates a file with bcreate, adds entries through addkey or
 * addentry, closes with mclose, and then judges the result by reopening the file, scanning its
 * nodes, walking its tree or comparing raw bytes. Creation and reading use separate blocks or a
 * Database, so what is checked comes from the file and not from leftover fields. The order create,
 * optional bdeferadds or bappendadds, adds, finish, close matters, since the deferral and append
 * modes start on an empty file.
 */
#include "platform/btree/engine_api.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/os/heap.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

// A zero-filled control block from the engine heap, freed at scope end.
struct Block {
  Block()
      : cb(static_cast<DbControlBlock*>(
            os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)))) {}
  // A failed ASSERT leaves a test before its own mclose; the engine field is then still set, and
  // the file is closed here before the block's memory goes.
  ~Block() {
    if (cb->engine != nullptr) mclose(cb);
    os::MemFree(cb);
  }
  DbControlBlock* cb;
};

class EngineApiTest : public os::testing::FolderTest {
 protected:
  // Adds one entry through the current-key fields, as a rebuild does.
  int AddKey(DbControlBlock* cb, int key_number, const std::string& key, int32_t record,
             uint8_t flags, const std::string& data) {
    // One length byte plus up to 255 key bytes. The block points into this local buffer, so
    // keyAddress is good only during the addkey call and is set anew for each add.
    uint8_t key_buffer[256];
    key_buffer[0] = uint8_t(key.size());
    std::memcpy(key_buffer + 1, key.data(), key.size());
    cb->keyNumber = key_number;
    cb->keyAddress = key_buffer;
    cb->recordNumber = record;
    // A key without data is passed as a null address with length 0, as the control block expects.
    cb->dataAddress = data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data());
    cb->dataLength = int32_t(data.size());
    cb->keyFlags = flags;
    cb->keyByteOrder = cb->byteOrder;
    return addkey(cb, kAddKeyMode);
  }
};

TEST_F(EngineApiTest, CreateAddReadAndCarryHeaderValues) {
  std::string path = Path("new.$$$");
  KeyDescriptor keys[3] = {{1, kKeyInt32, nullptr}, {7, kKeyComposite, nullptr}, {0, 0, nullptr}};
  {
    Block b;
    ASSERT_EQ(bcreate(b.cb, path.c_str(), kOpenRead, 1, keys), kOk);
    // With newFileFlag set, csetfile carries these three values from the block to the file; with
    // the flag clear it would overwrite them with the file's.
    b.cb->nextRecord = 120;
    b.cb->carriedValue = 77;
    b.cb->recordCount = 5;
    b.cb->newFileFlag = 1;
    EXPECT_EQ(csetfile(b.cb, 0), kOk);
    b.cb->customLength = 194;
    // The name ends at byte 163 of 194; the zero-filled block supplies the terminator that the
    // string comparison after reopening relies on.
    std::memcpy(b.cb->customHeader + 152, "VARMEND.DAT", 11);
    EXPECT_EQ(hdrupdte(b.cb), kOk);
    // 400 entries of 100 data bytes make 40,000 bytes, far more than one 1024-byte node holds, so
    // the tree must split into several leaves.
    for (int32_t r = 1; r <= 400; ++r) {
      ASSERT_EQ(AddKey(b.cb, 249, "", r, kFlagLast, std::string(100, char('a' + r % 26))), kOk);
    }
    // Record 5 exists with other data and is still refused: data takes no part in the ordering
    // key.
    EXPECT_EQ(AddKey(b.cb, 249, "", 5, kFlagLast, "other data"), kErrDuplicateKey);
    EXPECT_EQ(AddKey(b.cb, 1, std::string(240, 'k'), 1, kFlagLast, ""), kErrKeyTooLong);
    // These replace the 120 and 5 written by hdrupdte above; mclose writes the header again. The
    // carried value is not set again, so 77 has to survive from the first write.
    EXPECT_EQ(csetrec(b.cb, 401), kOk);
    EXPECT_EQ(csetcnt(b.cb, 400), kOk);
    EXPECT_EQ(mclose(b.cb), kOk);
    EXPECT_EQ(b.cb->nextRecord, 401) << "fields stay readable after the close";
  }
  Block b;
  ASSERT_EQ(_bopen(b.cb, path.c_str(), kOpenRead, 1), kOk);
  EXPECT_EQ(csetfile(b.cb, 0), kOk);
  EXPECT_EQ(b.cb->nextRecord, 401);
  EXPECT_EQ(b.cb->recordCount, 400);
  EXPECT_EQ(b.cb->carriedValue, 77);
  uint8_t custom[194];
  ASSERT_EQ(cgetcust(b.cb, custom, 194), kOk);
  EXPECT_STREQ(reinterpret_cast<char*>(custom + 152), "VARMEND.DAT");
  uint8_t header[2048];
  ASSERT_EQ(fileSeek(b.cb, 0, 0, 0), kOk);
  ASSERT_EQ(ciread(b.cb, header, 2048), kOk);
  EXPECT_EQ(header[202], 1) << "format 1";
  // Key types lie one byte per key number from offset 286, so key 1 is at 287 and key 7 at 293.
  EXPECT_EQ(header[286 + 1], kKeyInt32);
  EXPECT_EQ(header[286 + 7], kKeyComposite);

  // The root reached with noderead, then every node with diskread until it refuses.
  NodeRecord node{};
  ASSERT_EQ(noderead(b.cb, &node, int32_t(b.cb->rootNode)), kOk);
  EXPECT_EQ(NodeRecordNumber(node), int32_t(b.cb->rootNode));
  int leaves = 0, entries = 0;
  int32_t n = 0;
  while (diskread(b.cb, &node, n) == kOk) {
    // Fields may be read only after this conversion; diskread returns the node as stored.
    nodetonative(&node, b.cb->byteOrder);
    if (NodeRecordLevel(node) == 0) {
      ++leaves;
      // Only leaves are counted, because separators in internal nodes would push the total above
      // 400.
      entries += NodeRecordKeyCount(node);
    }
    ++n;
  }
  EXPECT_GT(leaves, 1);
  EXPECT_EQ(entries, 400);
  EXPECT_NE(diskread(b.cb, &node, -1), kOk) << "the end-of-chain value is refused";
  // The scan stopped at the first refused number, so n is now one past the last node.
  EXPECT_EQ(noderead(b.cb, &node, n), kErrNodeRange);
  // 69 is 0x45, in which the write bit 0x02 is clear.
  EXPECT_EQ(AddKey(b.cb, 249, "", 999, kFlagLast, ""), kErrReadOnly) << "mode 69 reads only";
}

// Appended adds are written bottom-up while they rise; an add equal to the
// last is refused, and one below it ends the writing: it and every add after
// it go into the tree one by one. The close finishes a tree still being
// written. Either way the file holds every entry added once, in key order.
TEST_F(EngineApiTest, AppendedAddsWhileTheyRiseThenOneByOne) {
  for (const bool end_before_close : {true, false}) {
    SCOPED_TRACE(end_before_close ? "bendappend" : "close");
    const std::string path = Path(end_before_close ? "a.$$$" : "b.$$$");
    KeyDescriptor keys[2] = {{1, kKeyInt32, nullptr}, {0, 0, nullptr}};
    std::set<int32_t> expected;
    {
      Block b;
      ASSERT_EQ(bcreate(b.cb, path.c_str(), kOpenRead, 1, keys), kOk);
      ASSERT_EQ(bappendadds(b.cb), kOk);
      EXPECT_EQ(bappendadds(b.cb), kErrBadArgument);
      for (int32_t r = 100; r < 400; ++r) {
        ASSERT_EQ(AddKey(b.cb, 249, "", r, kFlagLast, std::string(100, 'a')), kOk);
        expected.insert(r);
      }
      // Equal to the last key though its data differs, so it is refused without ending the
      // bottom-up writing.
      EXPECT_EQ(AddKey(b.cb, 249, "", 399, kFlagLast, "x"), kErrDuplicateKey);
      if (end_before_close) {
        // Below the last: the rest goes in one by one, between and after.
        for (int32_t r : {50, 401, 20, 402, 250}) {
          // 50 is below 399 and ends the appending; 401, 20 and 402 then go into the tree singly,
          // and 250 is found there already. Inserting 250 into the expected set changes nothing,
          // leaving 304 records.
          EXPECT_EQ(AddKey(b.cb, 249, "", r, kFlagLast, std::string(100, 'b')),
                    r == 250 ? kErrDuplicateKey : kOk);
          expected.insert(r);
        }
        EXPECT_EQ(bendappend(b.cb), kOk);
      }
      EXPECT_EQ(mclose(b.cb), kOk);
    }
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(path, false, &db), kOk);
    std::set<int32_t> found;
    Tree::Cursor cursor;
    ASSERT_EQ(db->tree().Seek(KeyStart(kKeyRecords), &cursor), kOk);
    int32_t previous = INT32_MIN;
    while (cursor.valid()) {
      // Strict rise catches repeated or misplaced entries, which the set alone would hide.
      EXPECT_GT(cursor.key().record, previous);
      previous = cursor.key().record;
      found.insert(previous);
      ASSERT_EQ(db->tree().Next(&cursor), kOk);
    }
    EXPECT_EQ(found, expected);
    EXPECT_GE(db->pager().fields().height, 2);
  }
}

// A whole entry goes in as its fields do through addkey, however the file
// takes its adds: deferred and sorted, appended while they rise (then one by
// one), or one by one; a repeated entry is refused alike.
TEST_F(EngineApiTest, AWholeEntryGoesInAsItsFieldsDo) {
  struct Add {
    int key_number;
    std::string key;
    int32_t record;
    std::string data;
  };
  // The third add repeats the second. The last one, "a" under key 2, sorts below everything before
  // it, which forces the appended mode to fall back to single adds.
  const std::vector<Add> adds = {{2, "b", 7, ""},   {2, "c", 3, ""},         {2, "c", 3, ""},
                                 {249, "", 5, "x"}, {249, "", 9, "payload"}, {2, "a", 1, ""}};
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "deferred" : mode == 1 ? "appended" : "one by one");
    std::string made[2];
    for (const bool whole : {false, true}) {
      const std::string path = Path(whole ? "whole.$$$" : "fields.$$$");
      KeyDescriptor keys[2] = {{2, kKeyText, nullptr}, {0, 0, nullptr}};
      {
        Block b;
        ASSERT_EQ(bcreate(b.cb, path.c_str(), kOpenRead, 1, keys), kOk);
        if (mode == 0) {
          ASSERT_EQ(bdeferadds(b.cb), kOk);
        } else if (mode == 1) {
          ASSERT_EQ(bappendadds(b.cb), kOk);
        }
        std::vector<int> codes;
        for (const Add& a : adds) {
          if (!whole) {
            codes.push_back(AddKey(b.cb, a.key_number, a.key, a.record, kFlagLast, a.data));
            continue;
          }
          uint8_t entry[kEntryBuffer];
          const EntryKey key{uint8_t(a.key_number), reinterpret_cast<const uint8_t*>(a.key.data()),
                             uint8_t(a.key.size()), a.record, 0};
          ASSERT_GT(BuildEntry(entry, key, kFlagLast,
                               reinterpret_cast<const uint8_t*>(a.data.data()), int(a.data.size())),
                    0);
          codes.push_back(addentry(b.cb, entry));
        }
        // Deferred adds are refused only when they are put in.
        EXPECT_EQ(codes[2], mode == 0 ? kOk : kErrDuplicateKey);
        if (mode == 0) {
          // Null arguments mean no dropped count, no cancel check and no version policy, so the
          // repeated entry is simply dropped.
          ASSERT_EQ(bflushadds(b.cb, nullptr, nullptr, nullptr), kOk);
        }
        EXPECT_EQ(mclose(b.cb), kOk);
      }
      made[whole ? 1 : 0] = bytes(path);
      // The next mode uses the same paths, and bcreate never replaces an existing file.
      std::filesystem::remove(path);
    }
    EXPECT_TRUE(made[0] == made[1]) << "the two files differ";
  }
}

TEST_F(EngineApiTest, EntryAccessorsAndByteOrderConversions) {
  uint8_t entry[64];
  EntryKey key{249, reinterpret_cast<const uint8_t*>("abc"), 3, 42, 0};
  BuildEntry(entry, key, kFlagLast, reinterpret_cast<const uint8_t*>("DATA"), 4);
  // Both accessors and cikeycpy are called here without a control block.
  EXPECT_EQ(goodata(nullptr, entry), 4);
  EXPECT_EQ(std::memcmp(gtdataptr(nullptr, entry), "DATA", 4), 0);
  uint8_t out[256];
  ASSERT_EQ(cikeycpy(nullptr, 249, out, entry + kEntryKeyLength), kOk);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(std::memcmp(out + 1, "abc", 3), 0);

  struct Case {
    uint32_t byte_order;
    int32_t in;
    int32_t out32;
    int16_t in16;
    int16_t out16;
  };
  // A low byte of 1 marks a native file, so the first case passes through unchanged and the second
  // has its bytes reversed.
  const Case cases[] = {
      {0x04030201, 0x11223344, 0x11223344, 0x1122, 0x1122},
      {0x01020304, 0x11223344, 0x44332211, 0x1122, 0x2211},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(finteltol(c.in, c.byte_order), c.out32);
    EXPECT_EQ(inteltos(c.in16, c.byte_order), c.out16);
  }
  NodeRecord node{};
  // The key area stays zero, so the entry walk stops at its first length byte despite the key
  // count of 9; just the header fields are converted.
  Store32(node.bytes + kNodeNextLeaf, Swap32(17));
  Store16(node.bytes + kNodeLevel, Swap16(2));
  Store16(node.bytes + kNodeKeyCount, Swap16(9));
  nodetonative(&node, 0x01020304);
  EXPECT_EQ(NodeRecordNextLeaf(node), 17u);
  EXPECT_EQ(NodeRecordLevel(node), 2);
  EXPECT_EQ(NodeRecordKeyCount(node), 9);
}

TEST_F(EngineApiTest, OpenFailuresAndContext) {
  Block b;
  EXPECT_EQ(_bopen(b.cb, Path("missing.dat").c_str(), kOpenRead, 1), kErrNoFile);
  // The failed open left no open file behind, so there is nothing to close.
  EXPECT_EQ(mclose(b.cb), kErrNotOpen);
  EngineContext context = 0;
  // DBInit reports the other way round from the rest of the API: non-zero means ready, and 0 is
  // the failure expected for a null context below.
  EXPECT_NE(DBInit(&context), 0);
  EXPECT_NE(context, 0u);
  DBDone(&context);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(DBInit(nullptr), 0);
}

TEST_F(EngineApiTest, CiunlinkDeletesAndToleratesAbsence) {
  const std::string file = Path("gone.tmp");
  // The temporary stream closes at the end of this statement, so the file is on disk before it is
  // deleted.
  std::ofstream(file) << "x";
  EXPECT_EQ(ciunlink(file), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Success means that no file is left under the path, so a second delete also returns 0.
  EXPECT_EQ(ciunlink(file), 0);
}

}  // namespace
}  // namespace zem::btree
