// A rebuild of a file whose header region is damaged while its nodes survive:
// the header is restored from the nodes and every record comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/file_format.h"
#include "rebuild/rebuild_run_test_support.h"
#include "rebuild/rebuild_test_support.h"

namespace zem::rebuild::testing {
namespace {

using HeaderSalvageTest = RebuildRunTest;

// The buffer starts zero-filled and the read result is not checked, so a file shorter than the
// header region yields its bytes followed by zeros.
std::vector<uint8_t> HeaderBytes(const std::string& path) {
  std::vector<uint8_t> bytes(btree::kFileHeaderSize);
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  return bytes;
}

// Each case builds a fresh sample, overwrites one part of its header and checks three things: the
// log lines, the records read back, and the header fields that the rebuilt file must share with
// the undamaged one.
TEST_F(HeaderSalvageTest, EveryRecordComesBackWhateverPartOfTheHeaderIsDestroyed) {
  struct Case {
    const char* name;
    std::size_t offset;
    // The length of this vector is also the length of the damage, so the 20 zeros at kHdrRootNode
    // wipe several neighbouring fields in one write.
    std::vector<uint8_t> bytes;         // written at offset
    // Some entries stop where a varying number or count would follow, so they match only the fixed
    // part of a line.
    std::vector<std::string> restored;  // "Header: ..." lines expected among others
  };
  const uint8_t foreign_word[4] = {4, 3, 2, 1};
  const Case cases[] = {
      {"first 4 KiB zeroed",
       0,
       std::vector<uint8_t>(4096, 0),
       {"Header: magic restored.", "Header: custom header signature and version restored.",
        "Header: key types restored from the table descriptions (3 keys)."}},
      {"magic zeroed", btree::kHdrMagic, std::vector<uint8_t>(8, 0), {"Header: magic restored."}},
      {"signature and version zeroed",
       btree::kCustomSignature,
       std::vector<uint8_t>(6, 0),
       {"Header: custom header signature and version restored."}},
      {"byte-order word zeroed",
       btree::kHdrByteOrder,
       std::vector<uint8_t>(4, 0),
       {"Header: byte order restored: little-endian, by the checksums of "}},
      {"byte-order word says foreign",
       btree::kHdrByteOrder,
       std::vector<uint8_t>(foreign_word, foreign_word + 4),
       {"Header: byte order restored: little-endian, by the checksums of "}},
      {"node count, root and height zeroed",
       btree::kHdrRootNode,
       std::vector<uint8_t>(20, 0),
       {"Header: node count restored: ", "Header: root node restored: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files of the previous case go first, so neither its damage nor its output can reach
    // this one.
    std::filesystem::remove(temporary_);
    std::filesystem::remove(source_);
    Records original = MakeSample(source_, 3000, 0, "VARMEND.DAT");
    // Read before the patch, since this copy is the reference for the rebuilt header further down.
    const std::vector<uint8_t> header = HeaderBytes(source_);
    PatchBytes(source_, off_t(c.offset), c.bytes.data(), c.bytes.size());

    // The run with true must refuse the damaged file, and it comes before the run with false,
    // which does the repair on the same source.
    ASSERT_EQ(Run(true), -1) << "a compact follows the tree the header leads to";
    EXPECT_TRUE(Logged("The header of " + source_ + " is damaged: Rebuild repairs it."));
    ASSERT_EQ(Run(false), 0);
    // One mention is expected here, while the refused run above logged the longer form of the same
    // line.
    EXPECT_EQ(CountRunLines("The header of " + source_ + " is damaged"), 1);
    for (const std::string& line : c.restored) EXPECT_EQ(CountRunLines(line), 1) << line;
    EXPECT_EQ(CountRunLines("WARNING"), 0) << "counts and numbers are restored, not guessed";
    std::vector<std::string> findings;
    EXPECT_EQ(ReadRecords(temporary_, &findings), original);
    EXPECT_EQ(findings, std::vector<std::string>{});
    const std::vector<uint8_t> rebuilt = HeaderBytes(temporary_);
    // Compares the 245 bytes from 287 to 531 with those saved before the damage.
    EXPECT_TRUE(std::equal(header.begin() + 287, header.begin() + 532, rebuilt.begin() + 287))
        << "key types";
    EXPECT_EQ(btree::Load32(&rebuilt[btree::kHdrNextRecord]),
              btree::Load32(&header[btree::kHdrNextRecord]));
  }
}

// The counterpart of the cases above: without damage, no line about restoring or repairing the
// header may appear.
TEST_F(HeaderSalvageTest, ASoundHeaderIsTakenAsItIs) {
  MakeSample(source_, 500);
  ASSERT_EQ(Run(false), 0);
  EXPECT_EQ(CountRunLines("Header:"), 0);
  EXPECT_EQ(CountRunLines("The header of"), 0);
}

TEST_F(HeaderSalvageTest, AFileWithoutAValidNodeIsNoDatabase) {
  // The header region is gone and so is every node's checksum.
  MakeSample(source_, 500);
  // As long as the file itself, so the patch overwrites every byte while the size stays the same.
  std::vector<uint8_t> bytes(std::filesystem::file_size(source_), 0x5A);
  PatchBytes(source_, 0, bytes.data(), bytes.size());
  EXPECT_EQ(Run(false), btree::kErrNotDatabase);
  EXPECT_TRUE(Logged("Error " + std::to_string(btree::kErrNotDatabase) + " opening database " +
                     source_ + "."));
}

}  // namespace
}  // namespace zem::rebuild::testing
