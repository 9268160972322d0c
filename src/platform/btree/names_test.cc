/*
 * Tests the path helpers and, at the end, the memory functions. One table of paths is split into
 * directory, file and extension and put together again, so the helpers are checked both alone and
 * as inverses of each other.
 */
#include "platform/btree/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/btree/mem.h"

namespace zem::btree {
namespace {

struct PathCase {
  std::string path;
  std::string directory;  // NameStripFile
  std::string file;       // NameReturnFile
  std::string extension;  // NameReturnExtension of the file
  std::string temporary;  // NameStripExtension + NameAppendExtension("$$$")
};

// The rows cover the dots that don't start an extension: one in a directory name and one that
// leads a file name. Of several dots only the last counts, and a file in the root keeps "/" as its
// directory.
const PathCase kPathCases[] = {
    {"/data/CLIENTS.DAT", "/data", "CLIENTS.DAT", "DAT", "/data/CLIENTS.$$$"},
    {"/data/clients", "/data", "clients", "", "/data/clients.$$$"},
    {"clients.dat", "", "clients.dat", "dat", "clients.$$$"},
    {"/clients.dat", "/", "clients.dat", "dat", "/clients.$$$"},
    {"/a.dir/clients", "/a.dir", "clients", "", "/a.dir/clients.$$$"},
    {"/data/.hidden", "/data", ".hidden", "", "/data/.hidden.$$$"},
    {"/data/archive.tar.gz", "/data", "archive.tar.gz", "gz", "/data/archive.tar.$$$"},
};

TEST(NamesTest, PathComponents) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.path);
    std::string dir = c.path;
    NameStripFile(dir);
    EXPECT_EQ(dir, c.directory);
    EXPECT_EQ(NameReturnFile(c.path), c.file);
    EXPECT_EQ(NameReturnExtension(c.file), c.extension);
    std::string temp = c.path;
    NameStripExtension(temp);
    NameAppendExtension(temp, "$$$");
    EXPECT_EQ(temp, c.temporary);
    // Rejoining must add no separator after an empty directory or after "/", and exactly one after
    // "/data".
    std::string rejoined = dir;
    NameAppendFile(rejoined, c.file);
    EXPECT_EQ(rejoined, c.path);
  }
}

TEST(NamesTest, LongPathsAreHeldWhole) {
  std::string path = "/" + std::string(600, 'd') + "/" + std::string(300, 'f') + ".dat";
  NameStripExtension(path);
  NameAppendExtension(path, "$$$");
  // The new extension is as long as ".dat", so the length stays 906; a fixed buffer for paths or
  // names would show up as a shorter result.
  EXPECT_EQ(path.size(), 1 + 600 + 1 + 300 + 4u);
}

TEST(NamesTest, CiunlinkDeletesAndToleratesAbsence) {
  auto file = std::filesystem::temp_directory_path() / "zem_ciunlink_test.tmp";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // it is deleted.
  std::ofstream(file) << "x";
  EXPECT_EQ(ciunlink(file.string()), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(ciunlink(file.string()), 0);
}

TEST(MemTest, BlocksAreZeroedAndFailureHookHitsTheNthCall) {
  auto* block = static_cast<unsigned char*>(MemAlloc(kMemMoveableZeroed, 128));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(block[i], 0);
  MemFree(block);

  // Compared as a difference, so blocks that were outstanding before this test don't matter.
  long before = MemAllocOutstanding();
  // Calls are counted from here: the third one fails, and the fourth succeeds because the hook
  // fires once.
  MemAllocFailAt(3);
  void* a = MemAlloc(kMemMoveableZeroed, 8);
  void* b = MemAlloc(kMemMoveableZeroed, 8);
  void* c = MemAlloc(kMemMoveableZeroed, 8);
  void* d = MemAlloc(kMemMoveableZeroed, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  MemFree(a);
  MemFree(b);
  MemFree(d);
  MemFree(nullptr);
  EXPECT_EQ(MemAllocOutstanding(), before);
}

}  // namespace
}  // namespace zem::btree
