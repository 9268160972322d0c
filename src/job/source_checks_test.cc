/*
 * Holds the checks of a job's source and of name lengths to their exact messages, so a change of
 * wording fails here as surely as a change of rule. The first test makes real files in the
 * fixture's folder, with databases created by the engine and then spoilt to reach a chosen state.
 * The second works on path texts alone and creates nothing.
 */
#include "job/source_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

using os::testing::WriteText;

class SourceChecksTest : public os::testing::FolderTest {
 protected:
  // A new, empty database: its header region and its root node.
  std::string MakeDatabase(const std::string& name) const {
    std::unique_ptr<btree::Database> database;
    EXPECT_EQ(btree::Database::Create(Path(name), btree::CreateOptions{}, &database), btree::kOk);
    // Closed before the path is handed out, so that a test alters the file with no handle of the
    // engine still open on it.
    EXPECT_EQ(database->Close(), btree::kOk);
    return Path(name);
  }
  // Overwrites `count` bytes of `path` at `offset` with `byte`.
  static void Spoil(const std::string& path, std::size_t offset, std::size_t count, char byte) {
    // Opening for both reading and writing keeps the existing contents; output alone would empty
    // the file first.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file << std::string(count, byte);
  }
};

TEST_F(SourceChecksTest, SourceMustBeADatabaseOrOneARebuildCanSalvage) {
  const std::string sound = MakeDatabase("sound.dat");
  // The magic, the byte-order word and the engine version destroyed: the
  // survey restores them from the root node.
  const std::string damaged = MakeDatabase("damaged.dat");
  Spoil(damaged, btree::kHdrMagic, 16, 'x');
  // Neither a header nor a node: a text renamed.
  const std::string text = Path("letter.dat");
  // At 20000 bytes the text is longer than the 8192 of a header, so its length cannot be what
  // refuses it.
  WriteText(text, std::string(20000, 'a'));
  // A header region without one byte of node and without its magic.
  const std::string header_only = MakeDatabase("header_only.dat");
  // Cut to exactly the header region, the file is just long enough not to count as too short, and
  // the refusal must come from finding no header and no node.
  std::filesystem::resize_file(header_only, btree::kHeaderRegionSize);
  Spoil(header_only, btree::kHdrMagic, 8, 0);
  WriteText(Path("empty.dat"), "");
  WriteText(Path("short.dat"), "ZEM");
  std::filesystem::create_directory(dir_ / "folder.dat");
  // Nothing opens this pipe for writing, so a check that opened it for ordinary blocking reading
  // would hang here.
  ASSERT_EQ(::mkfifo(Path("pipe.dat").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Case kCases[] = {
      {"database", sound, ""},
      {"damaged_header_sound_nodes", damaged, ""},
      {"text_file", text,
       text + " is not a ZEM database file: neither its header nor any of its nodes is that of a "
              "database."},
      {"header_region_without_magic_or_nodes", header_only,
       header_only +
           " is not a ZEM database file: neither its header nor any of its nodes is that of a "
           "database."},
      {"folder", Path("folder.dat"), Path("folder.dat") + " is a folder, not a database file."},
      {"empty", Path("empty.dat"), Path("empty.dat") + " is empty, not a database file."},
      {"short", Path("short.dat"),
       Path("short.dat") +
           " is too short to be a database file: it has 3 bytes, and the header of a database "
           "alone takes 8192."},
      {"pipe", Path("pipe.dat"),
       Path("pipe.dat") + " is a device, a pipe or a socket, not a database file."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SourceFileRefusal(c.path), c.refusal);
  }
}

// Each limit is tried on both sides: 255 and 256 bytes for a component, 4095 and 4096 for a whole
// path.
TEST_F(SourceChecksTest, NamesLongerThanTheSystemTakesAreRefused) {
  const std::string longest_name(kLongestFileName, 'n');
  // With ".dat" added the name has 304 bytes: the extension counts towards the limit.
  const std::string name_304(300, 'd');
  // Short components that add up to one byte more than a path may hold.
  std::string long_path;
  while (long_path.size() < kLongestPath + 1) long_path += "/abcdefg";
  // Pieces of 8 bytes reach 4096 exactly after 512 rounds, so this cuts nothing now; it keeps the
  // length right for a limit that is not so divisible.
  long_path.resize(kLongestPath + 1);
  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Case kCases[] = {
      {"ordinary", "/data/clients.dat", ""},
      {"longest_name", "/data/" + longest_name, ""},
      {"longest_path", long_path.substr(0, kLongestPath), ""},
      {"file_name_too_long", "/data/" + name_304 + ".dat",
       "The destination name " + name_304 +
           ".dat is too long: it has 304 bytes, and the system takes at most 255 in a file name."},
      {"folder_name_too_long", "/data/" + longest_name + "x/clients.dat",
       "The destination name " + longest_name +
           "x is too long: it has 256 bytes, and the system takes at most 255 in a file name."},
      {"path_too_long", long_path,
       "The destination path " + long_path +
           " is too long: it has 4096 bytes, and the system takes at most 4095."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A component that is too long is quoted alone, even when it is a folder in the middle; only
    // the limit on the whole quotes the full path.
    EXPECT_EQ(NameLengthRefusal("destination", c.path), c.refusal);
  }
}

}  // namespace
}  // namespace zem::job
