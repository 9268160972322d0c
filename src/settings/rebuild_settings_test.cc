/*
 * Drives LoadSettings, SaveSettings and ResetSettings against a real rebuild.ini in a temporary
 * folder, and compares the return value, the recorded message boxes, the record in memory and the
 * text on disk. The fixture points the settings code at its folder and reads the file back through
 * the profile functions, so memory and file are judged separately. The record, the settings folder
 * and the write filter are process-wide, so they are reset before and after each test. A test that
 * loads more than once also puts in a fresh record before each further load, so that old values
 * cannot pass for loaded ones.
 */
#include "settings/rebuild_settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/os/os_test_support.h"
#include "platform/site/location.h"
#include "platform/site/profile.h"
#include "settings/settings_test_support.h"

namespace zem::settings {
namespace {

namespace fs = std::filesystem;
using os::testing::ReadText;
using os::testing::RecordingBoxes;
using os::testing::TestFolder;
using os::testing::WriteText;
using testing::ResetGlobals;

// IniValue hands this to the profile reader as the default, so a key that is not in the file comes
// back as a text that no test stores.
constexpr char kAbsent[] = "<absent>";

// The eight keys that SaveSettings writes, in its order.
const std::pair<const char*, const char*> kSavedKeys[] = {
    {"RebuildActions", "Action"},         {"RebuildActions", "Replace"},
    {"RebuildActions", "LogIt"},          {"RebuildActions", "RebuildNodes"},
    {"RebuildActions", "TransferSchema"}, {"RebuildActions", "TransferRecords"},
    {"RebuildDirectories", "SourceDir"},  {"RebuildDirectories", "DestinationDir"},
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty folder name would send SetSettingsFolderForTesting back to the executable's folder,
    // and the tests would then write there.
    ASSERT_FALSE(folder_.path().empty());
    ini_ = folder_.File("rebuild.ini");
    // Must come before UseFolder: called without an argument, it also sets the settings folder
    // back to the executable's.
    ResetGlobals();
    UseFolder(folder_.path());
    // Needed although the file is redirected, because ResetSettings still puts the executable's
    // folder into SourceDir and DestinationDir.
    exe_dir_ = site::ExecutableDir();
    ASSERT_FALSE(exe_dir_.empty());
  }
  // Runs after a failed assertion too, so a write filter or a redirected folder does not reach the
  // next test.
  void TearDown() override { ResetGlobals(); }

  // Moves only the folder that the settings code uses. ini_ stays where SetUp put it, so IniValue
  // goes on reading the file in folder_.
  void UseFolder(const std::string& folder) {
    SetSettingsFolderForTesting(folder);
    ASSERT_EQ(SettingsFilePath(), folder + "/rebuild.ini");
  }

  std::string IniValue(const std::string& section, const std::string& key) {
    std::string value;
    site::ProfileGetString(section, key, kAbsent, value, ini_);
    return value;
  }

  // The record as ResetSettings leaves it, with `show_merge`.
  SettingsRecord Defaults(std::int32_t show_merge) {
    // The initialisers already hold the default action and options. Only the folders differ, being
    // empty in a fresh record and the executable's folder after a reset.
    SettingsRecord record;
    record.ShowMerge = show_merge;
    record.SourceDir = record.DestinationDir = exe_dir_;
    return record;
  }

  // Compares field by field without stopping, so one run reports each field that differs. A field
  // added to SettingsRecord goes unchecked until it gets a line here.
  void ExpectRecord(const SettingsRecord& expected) {
    const SettingsRecord& s = RebuildSettings;
    EXPECT_EQ(s.Action, expected.Action);
    EXPECT_EQ(s.Replace, expected.Replace);
    EXPECT_EQ(s.LogIt, expected.LogIt);
    EXPECT_EQ(s.RebuildNodes, expected.RebuildNodes);
    EXPECT_EQ(s.TransferSchema, expected.TransferSchema);
    EXPECT_EQ(s.TransferRecords, expected.TransferRecords);
    EXPECT_EQ(s.ShowMerge, expected.ShowMerge);
    EXPECT_EQ(s.SourceDir, expected.SourceDir);
    EXPECT_EQ(s.DestinationDir, expected.DestinationDir);
  }

  // The file holds exactly the defaults that a fall-back writes.
  void ExpectDefaultsInFile() {
    // Matched to kSavedKeys by index, so both lists must keep the same order and length. The loop
    // takes its bound from kSavedKeys.
    const char* kValues[] = {"Rebuild",       "0", "0", "1", "1", "1", exe_dir_.c_str(),
                             exe_dir_.c_str()};
    for (std::size_t i = 0; i < std::size(kSavedKeys); ++i) {
      EXPECT_EQ(IniValue(kSavedKeys[i].first, kSavedKeys[i].second), kValues[i])
          << kSavedKeys[i].second;
    }
  }

  TestFolder folder_;
  std::string ini_;
  std::string exe_dir_;
  RecordingBoxes boxes_;
};

TEST_F(SettingsTest, FirstStartCreatesTheFileWithTheDefaults) {
  ASSERT_FALSE(fs::exists(ini_));
  EXPECT_EQ(LoadSettings(boxes_), 1);
  EXPECT_TRUE(boxes_.shown.empty());
  ExpectRecord(Defaults(0));
  ExpectDefaultsInFile();
  EXPECT_EQ(IniValue("RebuildActions", "ShowMerge"), kAbsent);

  // The file just written reads back without any change.
  std::string written = ReadText(ini_);
  // Empties both folders in memory, so finding exe_dir_ in them again shows that the second load
  // filled them in.
  RebuildSettings = SettingsRecord{};
  EXPECT_EQ(LoadSettings(boxes_), 1);
  ExpectRecord(Defaults(0));
  EXPECT_EQ(ReadText(ini_), written);
}

TEST_F(SettingsTest, UnwritableFolderShowsOneMessageAndFails) {
  // With a regular file as its parent, "plain/sub" cannot exist as a folder, whatever rights the
  // user has.
  WriteText(folder_.File("plain"), "a regular file");
  fs::create_directory(folder_.File("readonly"));
  const struct {
    const char* name;
    std::string folder;
    // True where the failure depends on permission bits, which root passes over. Such a case is
    // skipped when MakeReadOnly reports that it had no effect.
    bool needs_permissions;
  } kCases[] = {
      {"parent is a regular file", folder_.File("plain/sub"), false},
      {"missing folder", folder_.File("missing"), false},
      {"read-only folder", folder_.File("readonly"), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && !os::testing::MakeReadOnly(c.folder)) {
      std::printf("skipped \"%s\": this user can write anywhere\n", c.name);
      continue;
    }
    UseFolder(c.folder);
    RebuildSettings = SettingsRecord{};
    boxes_.shown.clear();
    EXPECT_EQ(LoadSettings(boxes_), 0);
    // Eight keys are to be written but one box is expected, since saving stops at the first
    // failure. The check is fatal because the next lines index shown[0].
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "Unable to save configuration");
    EXPECT_EQ(boxes_.shown[0].caption, "Rebuild error");
    EXPECT_EQ(boxes_.shown[0].buttons, os::MessageButtons::kOk);
    EXPECT_EQ(boxes_.shown[0].icon, os::MessageIcon::kWarning);
    // The defaults stay in memory even though they could not be saved.
    ExpectRecord(Defaults(0));
  }
}

// An installed copy: the program's folder belongs to a group the operator is
// not in. The save fails with the usual message, and the log says why. The
// save runs in a child process as a user who may not write there: this test's
// own user, or "nobody" when the test runs as root.
TEST_F(SettingsTest, AFolderOfAnotherGroupSaysInTheLogWhySettingsAreNotSaved) {
  const std::string installed = folder_.File("managers");
  fs::create_directory(installed);
  // Others need execute permission here so that the child, once it is another user, can pass
  // through to the inner folder. Otherwise the save would fail because the path is unreachable,
  // not because writing is refused.
  fs::permissions(folder_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  constexpr int kSkipped = 77;
  // Giving up root cannot be undone, so it happens in a child. The child reports through its exit
  // status alone: 0 for success, 1 for failure, kSkipped when the case cannot be set up. It leaves
  // with _exit, which runs no destructors, so folder_ remains for the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held back by permission bits and has to become another user. An ordinary user
    // owns the new folder, so taking away the write bits is enough.
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      // The groups go first, while the process is still root; after setuid it would no longer have
      // the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(kSkipped);
      }
    } else {
      ::chmod(installed.c_str(), 0555);
    }
    if (::access(installed.c_str(), W_OK) == 0) ::_exit(kSkipped);
    UseFolder(installed);
    os::testing::FakeControlView view;
    // The order matters: && runs SaveSettings before the boxes are counted and read.
    const bool failed = SaveSettings(boxes_) == 0 && boxes_.shown.size() == 1 &&
                        boxes_.shown[0].text == "Unable to save configuration";
    channel::testing::DrainAll(view);
    bool said_why = false;
    for (const std::string& op : view.ops()) {
      said_why = said_why || op.find(
                                 "Settings not saved: this user may not write in the "
                                 "program's folder (ask to join its group): " +
                                 installed) != std::string::npos;
    }
    ::_exit(failed && said_why ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Tested before the comparison with 0, which would otherwise count a skipped case as a failure.
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no user here who may not write there";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with the message and the reason";
}

// One rebuild.ini and what LoadSettings makes of it.
struct LoadCase {
  const char* name;
  const char* ini;
  bool falls_back;  // defaults restored and written
  // Otherwise the record (folders "/src" and "/dst") and the values that the
  // file must hold afterwards in "RebuildActions"; when there are none, the
  // file must be left exactly as it was.
  ActionId action = ACTION_REBUILD;
  // An option missing from the ini loads as 0, not as its value at program start. The case with
  // both transfers clear has no RebuildNodes line and expects 0, where a fresh record holds 1.
  std::int32_t replace = 0, log_it = 0, rebuild_nodes = 0, transfer_schema = 0,
               transfer_records = 0;
  std::map<std::string, std::string> file = {};
  // Used only when falls_back is false; a fall-back case takes its expected value from the ini
  // text.
  std::int32_t show_merge = 0;
};

// clang-format off
#define DIRS "[RebuildDirectories]\nSourceDir=/src\nDestinationDir=/dst\n"

// Rebuild accepts both transfers set or both clear; if just one is set, the other is set too and
// written. Trace "merge without ShowMerge": the action becomes Rebuild in memory while the file
// keeps Action=Merge, then schema 0 with records 1 becomes 1 and 1, and TransferSchema=1 is
// written. Section and key names match in any case, but action names do not: "merge" is unknown
// and brings back the defaults.
const LoadCase kLoadCases[] = {
    {"rebuild, consistent: nothing written",
     "[RebuildActions]\nAction=Rebuild\nReplace=1\nLogIt=1\nRebuildNodes=0\n"
     "TransferSchema=1\nTransferRecords=1\n" DIRS,
     false, ACTION_REBUILD, 1, 1, 0, 1, 1, {}, 0},
    {"rebuild with both transfers clear: nothing written",
     "[RebuildActions]\nAction=Rebuild\nTransferSchema=0\nTransferRecords=0\n" DIRS,
     false, ACTION_REBUILD, 0, 0, 0, 0, 0, {}, 0},
    {"rebuild, records without schema",
     "[RebuildActions]\nAction=Rebuild\nRebuildNodes=1\nTransferSchema=0\nTransferRecords=1\n" DIRS,
     false, ACTION_REBUILD, 0, 0, 1, 1, 1, {{"TransferSchema", "1"}}, 0},
    {"rebuild, schema without records",
     "[RebuildActions]\nAction=Rebuild\nTransferSchema=1\nTransferRecords=0\n" DIRS,
     false, ACTION_REBUILD, 0, 0, 0, 1, 1, {{"TransferRecords", "1"}}, 0},
    {"merge without ShowMerge becomes rebuild, rebuild rules apply",
     "[RebuildActions]\nAction=Merge\nReplace=1\nTransferSchema=0\nTransferRecords=1\n" DIRS,
     false, ACTION_REBUILD, 1, 0, 0, 1, 1, {{"Action", "Merge"}, {"TransferSchema", "1"}}, 0},
    {"merge with ShowMerge 0 becomes rebuild",
     "[RebuildActions]\nShowMerge=0\nAction=Merge\nTransferSchema=1\nTransferRecords=1\n" DIRS,
     false, ACTION_REBUILD, 0, 0, 0, 1, 1, {{"Action", "Merge"}}, 0},
    {"merge clears replace and schema, keeps the rest",
     "[RebuildActions]\nShowMerge=1\nAction=Merge\nReplace=1\nLogIt=1\nRebuildNodes=0\n"
     "TransferSchema=1\nTransferRecords=0\n" DIRS,
     false, ACTION_MERGE, 0, 1, 0, 0, 0,
     {{"Replace", "0"}, {"TransferSchema", "0"}, {"RebuildNodes", "0"}, {"TransferRecords", "0"}},
     1},
    {"compact rebuilds nodes and transfers nothing",
     "[RebuildActions]\nAction=Compact\nRebuildNodes=0\nTransferSchema=1\nTransferRecords=1\n" DIRS,
     false, ACTION_COMPACT, 0, 0, 1, 0, 0,
     {{"RebuildNodes", "1"}, {"TransferSchema", "0"}, {"TransferRecords", "0"}}, 0},
    {"a replace of 7 is kept as it is",
     "[RebuildActions]\nAction=Rebuild\nReplace=7\nTransferSchema=1\nTransferRecords=1\n" DIRS,
     false, ACTION_REBUILD, 7, 0, 0, 1, 1, {{"Replace", "7"}}, 0},
    {"names of sections and keys in any case",
     "[REBUILDACTIONS]\naction=Compact\nrebuildnodes=1\n[rebuilddirectories]\n"
     "SOURCEDIR=/src\ndestinationdir=/dst\n",
     false, ACTION_COMPACT, 0, 0, 1, 0, 0, {}, 0},
    {"merge in lower case is unknown", "[RebuildActions]\nShowMerge=1\nAction=merge\n" DIRS, true},
    {"unknown action", "[RebuildActions]\nAction=Repair\nReplace=1\n" DIRS, true},
    {"empty action", "[RebuildActions]\nAction=\n" DIRS, true},
    {"missing action", "[RebuildActions]\nReplace=1\n" DIRS, true},
    {"empty SourceDir",
     "[RebuildActions]\nAction=Compact\nLogIt=1\n[RebuildDirectories]\nSourceDir=\n"
     "DestinationDir=/dst\n",
     true},
    {"missing DestinationDir",
     "[RebuildActions]\nAction=Rebuild\n[RebuildDirectories]\nSourceDir=/src\n", true},
    {"empty file", "", true},
};
// clang-format on

TEST_F(SettingsTest, LoadReadsAndCorrects) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    WriteText(ini_, c.ini);
    // A fresh record has RebuildNodes and both transfers at 1, so a 0 expected below has to come
    // from the load.
    RebuildSettings = SettingsRecord{};
    boxes_.shown.clear();
    // Taken before the load, because a fall-back rewrites the file and must leave this key as it
    // was, present or absent.
    const std::string show_merge_before = IniValue("RebuildActions", "ShowMerge");

    EXPECT_EQ(LoadSettings(boxes_), 1);
    EXPECT_TRUE(boxes_.shown.empty());
    if (c.falls_back) {
      // Gives 1 for the lower-case "merge" case, whose ini has ShowMerge=1, and 0 for the other
      // fall-back cases, which have no such key.
      ExpectRecord(Defaults(site::ProfileGetInt("RebuildActions", "ShowMerge", 0, ini_)));
      ExpectDefaultsInFile();
      EXPECT_EQ(IniValue("RebuildActions", "ShowMerge"), show_merge_before);
      continue;
    }
    SettingsRecord expected;
    expected.Action = c.action;
    expected.Replace = c.replace;
    expected.LogIt = c.log_it;
    expected.RebuildNodes = c.rebuild_nodes;
    expected.TransferSchema = c.transfer_schema;
    expected.TransferRecords = c.transfer_records;
    expected.ShowMerge = c.show_merge;
    expected.SourceDir = "/src";
    expected.DestinationDir = "/dst";
    ExpectRecord(expected);
    if (c.file.empty()) {
      EXPECT_EQ(ReadText(ini_), c.ini) << "nothing to correct, nothing written";
    }
    for (const auto& [key, value] : c.file)
      EXPECT_EQ(IniValue("RebuildActions", key), value) << key;
  }
}

TEST_F(SettingsTest, FallBackKeepsShowMergeReadFirst) {
  WriteText(ini_, "[RebuildActions]\nShowMerge=1\nAction=merge\nReplace=1\nLogIt=1\n" DIRS);
  // Differs from the 1 in the file, so the 1 expected afterwards must have been read and then have
  // survived the reset to defaults.
  RebuildSettings.ShowMerge = 0;
  EXPECT_EQ(LoadSettings(boxes_), 1);
  ExpectRecord(Defaults(1));
  EXPECT_EQ(IniValue("RebuildActions", "Replace"), "0");
  EXPECT_EQ(IniValue("RebuildActions", "ShowMerge"), "1");
}

// The load keeps 7 and -2 as read and the save turns both into 1, so a negative number counts as
// set too.
TEST_F(SettingsTest, SaveWritesEveryNonZeroOptionAsOne) {
  WriteText(ini_, "[RebuildActions]\nAction=Rebuild\nReplace=7\nLogIt=-2\n" DIRS);
  ASSERT_EQ(LoadSettings(boxes_), 1);
  EXPECT_EQ(RebuildSettings.Replace, 7);
  EXPECT_EQ(SaveSettings(boxes_), 1);
  EXPECT_EQ(IniValue("RebuildActions", "Replace"), "1");
  EXPECT_EQ(IniValue("RebuildActions", "LogIt"), "1");
  EXPECT_EQ(RebuildSettings.Replace, 7) << "saving does not change the record";
}

TEST_F(SettingsTest, SaveWritesActionByNameAndNeverShowMerge) {
  // Set in memory so that a save that did write ShowMerge would leave the key in the file. Both
  // folders are still empty here and saving succeeds all the same, although LoadSettings would
  // answer such a file with the defaults.
  RebuildSettings.ShowMerge = 1;
  const std::pair<ActionId, const char*> kActions[] = {
      {ACTION_MERGE, "Merge"}, {ACTION_COMPACT, "Compact"}, {ACTION_REBUILD, "Rebuild"}};
  for (const auto& [action, name] : kActions) {
    RebuildSettings.Action = action;
    EXPECT_EQ(SaveSettings(boxes_), 1);
    EXPECT_EQ(IniValue("RebuildActions", "Action"), name);
  }
  EXPECT_EQ(IniValue("RebuildActions", "ShowMerge"), kAbsent);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(SettingsTest, SaveStopsAtTheFirstFailedWrite) {
  // Refuses only LogIt, the third key in saving order. Action and Replace are therefore in the
  // file, and the five keys after LogIt must be absent although the filter would let them through.
  site::SetProfileWriteFilterForTesting(
      [](const std::string&, const std::string& key) { return key != "LogIt"; });
  RebuildSettings.SourceDir = "/src";
  RebuildSettings.DestinationDir = "/dst";
  EXPECT_EQ(SaveSettings(boxes_), 0);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Unable to save configuration");
  EXPECT_EQ(boxes_.shown[0].caption, "Rebuild error");
  for (const auto& [section, key] : kSavedKeys) {
    bool written_before_failure = std::string(key) == "Action" || std::string(key) == "Replace";
    EXPECT_EQ(IniValue(section, key) != kAbsent, written_before_failure) << key;
  }
  EXPECT_EQ(RebuildSettings.SourceDir, "/src") << "the record keeps its values";
}

TEST_F(SettingsTest, SaveKeepsTheOperatorsEdits) {
  const char kEdited[] =
      "; edited by the operator on site\n"
      "\n"
      "[RebuildActions]\n"
      "; Merge is offered here on purpose\n"
      "ShowMerge=1\n"
      "Action=Merge\n"
      "Colour=blue\n" DIRS;
  WriteText(ini_, kEdited);
  ASSERT_EQ(LoadSettings(boxes_), 1);
  RebuildSettings.Action = ACTION_COMPACT;
  RebuildSettings.SourceDir = "/new/src";
  ASSERT_EQ(SaveSettings(boxes_), 1);

  std::string text = ReadText(ini_);
  // Comments are not keys, so they are searched for in the raw text; IniValue could not show them.
  EXPECT_NE(text.find("; edited by the operator on site"), std::string::npos) << text;
  EXPECT_NE(text.find("; Merge is offered here on purpose"), std::string::npos) << text;
  EXPECT_EQ(IniValue("RebuildActions", "Colour"), "blue");
  EXPECT_EQ(IniValue("RebuildActions", "ShowMerge"), "1");
  EXPECT_EQ(IniValue("RebuildActions", "Action"), "Compact");
  EXPECT_EQ(IniValue("RebuildDirectories", "SourceDir"), "/new/src");
}

TEST_F(SettingsTest, ResetPutsDefaultsInMemoryOnly) {
  // Each option is the opposite of its default, so one that ResetSettings missed would show.
  // ShowMerge is 1 because it has to survive. The values follow the member order of
  // SettingsRecord.
  RebuildSettings = {ACTION_MERGE, 1, 1, 0, 0, 0, 1, "/a", "/b"};
  ResetSettings();
  ExpectRecord(Defaults(1));
  EXPECT_FALSE(fs::exists(ini_));
}

TEST_F(SettingsTest, RebuildIniLivesBesideTheExecutable) {
  // Undoes the redirection made in SetUp. Only the path is asked for afterwards, so nothing is
  // written beside the executable.
  SetSettingsFolderForTesting("");
  EXPECT_EQ(SettingsFilePath(), exe_dir_ + "/rebuild.ini");
}

}  // namespace
}  // namespace zem::settings
