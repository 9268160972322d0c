/*
 * Checks the back-up naming rule on bare strings, then the search for a free name against real
 * files, folders and links in a TestFolder. The last test drives MakeBackupName, which works
 * through the process-wide job paths and a dialog field, so it sets SourcePath first and resets
 * the globals at its end.
 */
#include "settings/backup_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/os/os_test_support.h"
#include "platform/os/path_names.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/settings_test_support.h"

namespace zem::settings {
namespace {

namespace fs = std::filesystem;
using os::testing::TestFolder;
using os::testing::WriteText;

TEST(BackupNameTest, NameRule) {
  // Lengths count in bytes: in "abcdeö.dat" the two-byte "ö" would end at byte 7, so the stem is
  // cut to "abcde" and one "0" fills it up to 6. The expected text of the case that is not UTF-8
  // is split before "01" because a hex escape would otherwise take in those digits.
  const struct {
    const char* file_name;
    const char* stem;
    const char* first_candidate;
  } kCases[] = {
      {"clients.dat", "client", "client01.dat"},
      {"abcdef.log", "abcdef", "abcdef01.log"},
      {"abcdefgh.log", "abcdef", "abcdef01.log"},
      {"ab.dat", "ab0000", "ab000001.dat"},
      {"abcde.sw", "abcde0", "abcde001.sw"},
      {"client", "client", "client01."},  // no extension: ends in the point
      {"Clients.DAT", "Client", "Client01.DAT"},
      {"archive.tar.gz", "archiv", "archiv01.gz"},
      {"verylongname.extension-of-any-length", "verylo", "verylo01.extension-of-any-length"},
      // UTF-8 names are cut between characters; "0" fills the bytes left.
      {"Köööö kunden.dat", "Köö0", "Köö001.dat"},
      {"abcdeö.dat", "abcde0", "abcde001.dat"},
      {"日本語.dat", "日本", "日本01.dat"},
      {"été.dat", "été0", "été001.dat"},
      // Not UTF-8: cut at the byte, as the name is.
      {"ab\xC3\xC3\xC3\xC3x.dat", "ab\xC3\xC3\xC3\xC3",
       "ab\xC3\xC3\xC3\xC3"
       "01.dat"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file_name);
    std::string stem = BackupStem(c.file_name);
    EXPECT_EQ(stem, c.stem);
    // An empty stem means that no name can be formed, so there is no candidate to compare.
    if (!stem.empty()) {
      EXPECT_EQ(BackupCandidate(stem, 1, os::NameReturnExtension(c.file_name)), c.first_candidate);
    }
  }
  EXPECT_EQ(BackupCandidate("client", 9, "dat"), "client09.dat");
  EXPECT_EQ(BackupCandidate("client", 99, "dat"), "client99.dat");
}

// A folder holding `taken` (files, or folders when the name ends in "/").
struct SearchCase {
  const char* name;
  std::vector<std::string> taken;
  const char* source;
  const char* expected;
};

// Builds the names with BackupCandidate itself, so they are exactly the ones the search tries,
// from 01 up to the last number.
std::vector<std::string> AllNumbered(const std::string& stem, const std::string& extension) {
  std::vector<std::string> names;
  for (int n = 1; n <= kLastBackupNumber; ++n) names.push_back(BackupCandidate(stem, n, extension));
  return names;
}

TEST(BackupNameTest, SearchTakesTheFirstFreeName) {
  const SearchCase kCases[] = {
      {"empty folder", {}, "clients.dat", "client01.dat"},
      {"two taken", {"clients.dat", "client01.dat", "client02.dat"}, "clients.dat", "client03.dat"},
      {"gap reused", {"client02.dat"}, "clients.dat", "client01.dat"},
      {"folder counts as taken", {"client01.dat/"}, "clients.dat", "client02.dat"},
      {"case matters", {"Client01.dat", "client01.DAT"}, "clients.dat", "client01.dat"},
      {"other extension free", {"client01.log"}, "clients.dat", "client01.dat"},
      {"no extension", {"client01."}, "client", "client02."},
      {"all 99 taken", AllNumbered("client", "dat"), "clients.dat", "client99.dat"},
  };
  for (const SearchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    for (const std::string& name : c.taken) {
      // back() needs a name that is not empty; each entry of the table above has at least one
      // character.
      if (name.back() == '/') {
        fs::create_directory(folder.File(name));
      } else {
        WriteText(folder.File(name), "x");
      }
    }
    // The source need not exist: only its path is used, and most cases never create it.
    BackupProposal proposal = FindBackupName(folder.File(c.source));
    EXPECT_EQ(proposal.name, c.expected);
    EXPECT_EQ(proposal.path, folder.File(c.expected));
  }
}

TEST(BackupNameTest, DanglingLinkCountsAsTaken) {
  TestFolder folder;
  // The target "nowhere" is never created. PathTaken asks lstat, which looks at the link itself; a
  // stat would follow it, fail and offer client01.dat as free.
  ASSERT_EQ(::symlink("nowhere", folder.File("client01.dat").c_str()), 0);
  EXPECT_EQ(FindBackupName(folder.File("clients.dat")).name, "client02.dat");
}

TEST(BackupNameTest, MakeBackupNameFillsPathsAndField) {
  TestFolder folder;
  WriteText(folder.File("clients.dat"), "db");
  WriteText(folder.File("client01.dat"), "old");
  WriteText(folder.File("client02.dat"), "older");
  os::testing::FakeControlView dialog;

  SourcePath = folder.File("clients.dat");
  MakeBackupName(dialog);
  EXPECT_EQ(BackupName, "client03.dat");
  EXPECT_EQ(BackupPath, folder.File("client03.dat"));
  EXPECT_EQ(dialog.GetText(res::IDC_TARGET), "client03.dat");

  // A source whose file name has no stem forms no name and clears the last one;
  // BackupPath must not be left naming the source or the old proposal.
  for (const std::string& source : {folder.path() + "/", std::string()}) {
    SCOPED_TRACE(source);
    SourcePath = source;
    MakeBackupName(dialog);
    EXPECT_EQ(BackupName, "");
    EXPECT_EQ(BackupPath, "");
    EXPECT_EQ(dialog.GetText(res::IDC_TARGET), "");
    // Gives the next pass old values to clear; the first pass has those of client03.dat. What the
    // last pass leaves here is cleared by ResetGlobals.
    BackupName = BackupPath = "stale";
  }
  // The EXPECT checks above do not end the test when they fail, so this reset still runs after
  // them.
  testing::ResetGlobals();
}

}  // namespace
}  // namespace zem::settings
