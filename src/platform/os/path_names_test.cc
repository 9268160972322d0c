/*
 * Runs the path functions over a table of paths, joins the parts again, and checks that a long
 * path is not cut short.
 */
#include "platform/os/path_names.h"

#include <gtest/gtest.h>

namespace zem::os {
namespace {

struct PathCase {
  std::string path;
  std::string directory;  // NameStripFile
  std::string file;       // NameReturnFile
  std::string extension;  // NameReturnExtension of the file
  std::string temporary;  // NameStripExtension + NameAppendExtension("$$$")
};

// In "/a.dir/clients" the only dot is in the folder, so it starts no extension; "archive.tar.gz"
// gives up just its last one.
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
    // A slash is added only after a directory that is not empty and does not already end in one,
    // so "", "/" and "/data" all lead back to the original path.
    std::string rejoined = dir;
    NameAppendFile(rejoined, c.file);
    EXPECT_EQ(rejoined, c.path);
  }
}

TEST(NamesTest, LongPathsAreHeldWhole) {
  std::string path = "/" + std::string(600, 'd') + "/" + std::string(300, 'f') + ".dat";
  NameStripExtension(path);
  NameAppendExtension(path, "$$$");
  // ".dat" and ".$$$" are both four characters, so the length stays 906.
  EXPECT_EQ(path.size(), 1 + 600 + 1 + 300 + 4u);
}

}  // namespace
}  // namespace zem::os
