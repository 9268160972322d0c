/*
 * Drives the configuration dialog's procedure without a toolkit. Each fixture test puts values
 * into the global settings and job paths, opens the dialog on a fake view, sends the commands that
 * clicks and typing would cause, and then looks at the controls, the message boxes, the file
 * requests or the saved settings. Those globals are shared by the whole process, so the fixture
 * resets them around each test, and tests that loop over a table set again what an earlier case
 * may have changed. Two short tests at the end check the parsing of file filters and the
 * formatting of titles without the fixture.
 */
#include "app/config_proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/app_test_support.h"
#include "app/window_messages.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"
#include "settings/backup_name.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "settings/settings_test_support.h"

namespace zem::app {
namespace {

using namespace zem::res;
using os::MessageAnswer;
using os::MessageButtons;
using os::MessageIcon;
using settings::ACTION_COMPACT;
using settings::ACTION_MERGE;
using settings::ACTION_REBUILD;
using settings::ActionId;
using settings::BackupName;
using settings::BackupPath;
using settings::DestinationPath;
using settings::RebuildSettings;
using settings::SourcePath;
using testing::FakeDialogView;
using testing::RecordingBoxes;
using testing::ScriptedFileDialogs;

// Wires a ConfigDialog to fakes that the fixture owns. dialog_ holds plain pointers to them, so a
// test changes a fake in place; where a test wants a fresh view, it has to point dialog_.view at
// it.
class ConfigProcTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    // The folder is passed so that the settings file written by an accepted OK lands in the test
    // folder, where ReadIni looks for it.
    settings::testing::ResetGlobals(dir_.string());
    // InitConfigDialog hides and disables the merge radio button while this is 0.
    RebuildSettings.ShowMerge = 1;
    dialog_.view = &view_;
    dialog_.main_window = &main_view_;
    dialog_.schema_from = &schema_from_;
    dialog_.boxes = &boxes_;
    dialog_.files = &files_;
    // end_dialog is a plain function pointer, so the lambda can capture nothing; the fixture comes
    // back to it through end_context.
    dialog_.end_dialog = [](void* context, int result) {
      static_cast<ConfigProcTest*>(context)->ended_ = result;
    };
    dialog_.end_context = this;
  }

  // The settings and the job paths outlive the fixture, and a test without it in the same program
  // would otherwise start from what this one left.
  void TearDown() override { settings::testing::ResetGlobals(); }

  // A file in the test folder that a job could read: a new, empty database.
  std::string MakeFile(const std::string& name) {
    const std::string path = (dir_ / name).string();
    // Table tests ask for the same name again in a later round. The old file goes first, so that
    // each call creates its database from nothing.
    std::filesystem::remove(path);
    std::unique_ptr<btree::Database> database;
    EXPECT_EQ(btree::Database::Create(path, btree::CreateOptions{}, &database), btree::kOk);
    // Closed before the path is handed out, so that the dialog's checks read a file the test no
    // longer holds open.
    EXPECT_EQ(database->Close(), btree::kOk);
    return path;
  }

  // Opening again on the same view is fine: kMsgInitDialog fills the controls anew and takes the
  // current Action and Replace as the values that Cancel restores.
  void Open() { ConfigProc(&dialog_, kMsgInitDialog, 0, 0); }

  // Fresh settings and paths, no message shown, the dialog not ended: one
  // case of a table.
  void StartCase(settings::ActionId action, std::int32_t replace) {
    // The whole record is replaced first, which also drops the ShowMerge of SetUp. That is why
    // ShowMerge is set again, and why Action and Replace have to come afterwards.
    RebuildSettings = settings::SettingsRecord{};
    RebuildSettings.ShowMerge = 1;
    RebuildSettings.Action = action;
    RebuildSettings.Replace = replace;
    SourcePath.clear();
    BackupPath.clear();
    // Assigned in place, because dialog_.boxes points at this very object.
    boxes_ = RecordingBoxes();
    ended_ = 0;
  }
  // ConfigProc acts on the control's id alone, so the notification code just gives the command the
  // form that a toolkit would send.
  void Command(int id, unsigned notification = kNotifyClicked) {
    ConfigProc(&dialog_, kMsgCommand, MakeCommand(id, notification), 0);
  }
  // A click on an automatic check box: the box toggles, then the command.
  void ClickCheckBox(int id) {
    // The handlers of Replace and Transfer records flip their setting without reading the box, so
    // box and setting agree after a click only if they agreed before it.
    view_.SetChecked(id, !view_.IsChecked(id));
    Command(id);
  }
  // A click on an automatic radio button: it becomes the checked one.
  void ClickRadio(int id) {
    // Relies on the ids of the action buttons being consecutive, from rebuild to compact, as
    // CheckActionRadio does in the dialog.
    for (int radio = IDC_ACTION_REBUILD; radio <= IDC_ACTION_COMPACT; ++radio) {
      view_.SetChecked(radio, radio == id);
    }
    Command(id);
  }
  void TypeSource(const std::string& text) {
    // The field has to hold the text before the command goes out, since the handler reads it from
    // there. The whole text arrives as one change, not letter by letter.
    view_.SetText(IDC_SOURCE, text);
    Command(IDC_SOURCE, kNotifyEditChange);
  }
  std::string ReadIni() {
    // A missing file gives an empty string, so a search in the result finds nothing and the test
    // fails with a plain message.
    std::ifstream in(dir_ / "rebuild.ini");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  FakeDialogView view_;
  // Stands for the main window, whose title OK sets when it commits.
  FakeDialogView main_view_;
  RecordingBoxes boxes_;
  ScriptedFileDialogs files_;
  ConfigDialog dialog_;
  std::string schema_from_;  // the main window's choice, which OK sets
  // The result the dialog ended with, 1 for OK and 2 for Cancel; 0 while it is still open.
  int ended_ = 0;
};

// The state of the option controls: check and enable of each.
struct OptionState {
  // The cases fill these fields by position, so their order matters. {false, false, true, true,
  // false, true, false} is a merge: Replace clear and fixed, Rebuild nodes set and clickable,
  // Transfer schema clear, Transfer records set and fixed.
  bool replace_checked, replace_enabled;
  bool nodes_checked, nodes_enabled;
  // Has no enabled flag, because ExpectOptions demands a disabled box whatever the case.
  bool schema_checked;
  bool records_checked, records_enabled;
};

void ExpectOptions(const FakeDialogView& view, const OptionState& want) {
  EXPECT_EQ(view.IsChecked(IDC_REPLACE), want.replace_checked);
  EXPECT_EQ(view.IsEnabled(IDC_REPLACE), want.replace_enabled);
  EXPECT_EQ(view.IsChecked(IDC_REBUILD_NODES), want.nodes_checked);
  EXPECT_EQ(view.IsEnabled(IDC_REBUILD_NODES), want.nodes_enabled);
  EXPECT_EQ(view.IsChecked(IDC_TRANSFER_SCHEMA), want.schema_checked);
  EXPECT_FALSE(view.IsEnabled(IDC_TRANSFER_SCHEMA)) << "Transfer schema is never clickable";
  EXPECT_EQ(view.IsChecked(IDC_TRANSFER_RECORDS), want.records_checked);
  EXPECT_EQ(view.IsEnabled(IDC_TRANSFER_RECORDS), want.records_enabled);
}

// The values from action to records are written to the settings before the dialog opens; title,
// target_label and options are what the controls must then show.
struct OpeningCase {
  const char* name;
  ActionId action;
  std::int32_t replace, nodes, schema, records;
  const char* title;
  const char* target_label;
  OptionState options;
};

// Opening copies the check marks from the settings and takes just the enabling from the action's
// rules. The compact case shows both: Rebuild nodes is checked because nodes is 1, and disabled
// because the action fixes it.
TEST_F(ConfigProcTest, OpeningShowsSettingsAndEnablesByAction) {
  const OpeningCase kCases[] = {
      {"rebuild",
       ACTION_REBUILD,
       0,
       1,
       1,
       1,
       "Rebuild Configuration",
       "&Destination",
       {false, true, true, true, true, true, true}},
      {"rebuild_replace",
       ACTION_REBUILD,
       1,
       0,
       0,
       0,
       "Rebuild Configuration",
       "&Back-up file:",
       {true, true, false, true, false, false, true}},
      {"merge",
       ACTION_MERGE,
       0,
       1,
       0,
       1,
       "Merge Configuration",
       "&Destination",
       {false, false, true, true, false, true, false}},
      {"compact",
       ACTION_COMPACT,
       0,
       1,
       0,
       0,
       "Compact Configuration",
       "&Destination",
       {false, true, true, false, false, false, false}},
  };
  for (const OpeningCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new view for each case, so that no control can pass on the strength of what an earlier
    // opening wrote. dialog_.view has to follow, since the view of the previous round is gone.
    FakeDialogView view;
    dialog_.view = &view;
    RebuildSettings.Action = c.action;
    RebuildSettings.Replace = c.replace;
    RebuildSettings.RebuildNodes = c.nodes;
    RebuildSettings.TransferSchema = c.schema;
    RebuildSettings.TransferRecords = c.records;
    RebuildSettings.LogIt = 1;
    // A real file, so that the Replace case has a source from which to form its back-up name.
    SourcePath = MakeFile("orders.dat");
    DestinationPath = "/elsewhere/out.dat";
    EXPECT_EQ(ConfigProc(&dialog_, kMsgInitDialog, 0, 0), kResultTrue);
    ExpectOptions(view, c.options);
    EXPECT_EQ(view.title(), c.title);
    EXPECT_EQ(view.GetText(IDC_TARGET_LABEL), c.target_label);
    EXPECT_EQ(view.GetText(IDC_SOURCE), SourcePath);
    // Under Replace the target field shows the back-up's name without its folder, and
    // DestinationPath stays out of sight. The number fills the name up to eight characters: orders
    // has six, which leaves two places for 01.
    EXPECT_EQ(view.GetText(IDC_TARGET), c.replace ? "orders01.dat" : "/elsewhere/out.dat");
    EXPECT_EQ(view.IsEnabled(IDC_TARGET), c.replace == 0);
    EXPECT_EQ(view.IsEnabled(IDC_TARGET_BROWSE), c.replace == 0);
    EXPECT_TRUE(view.IsChecked(IDC_CREATE_LOG));
    for (int radio = IDC_ACTION_REBUILD; radio <= IDC_ACTION_COMPACT; ++radio) {
      // An action's value is also the id of its radio button, so the two can be compared directly.
      EXPECT_EQ(view.IsChecked(radio), radio == c.action);
    }
  }
}

// The fake takes a control that was never set as visible, so the round with 0 is the one that
// proves that the dialog hides the button.
TEST_F(ConfigProcTest, MergeRadioFollowsShowMerge) {
  for (std::int32_t show : {0, 1}) {
    FakeDialogView view;
    dialog_.view = &view;
    RebuildSettings.ShowMerge = show;
    Open();
    EXPECT_EQ(view.IsVisible(IDC_ACTION_MERGE), show != 0);
    EXPECT_EQ(view.IsEnabled(IDC_ACTION_MERGE), show != 0);
  }
}

// transfer_records is the setting right after the click, before any OK, and options is the state
// of the boxes at the same moment.
struct ActionSwitchCase {
  const char* name;
  ActionId from;
  int click;
  const char* title;
  std::int32_t transfer_records;
  OptionState options;
};

// Each case starts with Replace clear and expects it to stay so; MergeClearsAndDisablesReplace
// covers the way through the Replace handler.
TEST_F(ConfigProcTest, ChoosingAnActionSetsItsOptions) {
  const ActionSwitchCase kCases[] = {
      {"rebuild_to_merge",
       ACTION_REBUILD,
       IDC_ACTION_MERGE,
       "Merge Configuration",
       1,
       {false, false, true, true, false, true, false}},
      {"rebuild_to_compact",
       ACTION_REBUILD,
       IDC_ACTION_COMPACT,
       "Compact Configuration",
       0,
       {false, true, true, false, false, false, false}},
      {"compact_to_rebuild",
       ACTION_COMPACT,
       IDC_ACTION_REBUILD,
       "Rebuild Configuration",
       1,
       {false, true, true, true, true, true, true}},
      {"merge_to_compact",
       ACTION_MERGE,
       IDC_ACTION_COMPACT,
       "Compact Configuration",
       0,
       {false, true, true, false, false, false, false}},
      {"merge_to_rebuild",
       ACTION_MERGE,
       IDC_ACTION_REBUILD,
       "Rebuild Configuration",
       1,
       {false, true, true, true, true, true, true}},
  };
  for (const ActionSwitchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDialogView view;
    dialog_.view = &view;
    RebuildSettings.Action = c.from;
    RebuildSettings.Replace = 0;
    RebuildSettings.RebuildNodes = 1;
    // The transfer settings are those that go with the starting action: schema and records for a
    // rebuild, records alone for a merge, neither for a compact.
    RebuildSettings.TransferSchema = c.from == ACTION_REBUILD;
    RebuildSettings.TransferRecords = c.from != ACTION_COMPACT;
    Open();
    // OnAction takes the new action from the command's id, not from the state of the radio
    // buttons.
    ClickRadio(c.click);
    EXPECT_EQ(RebuildSettings.Action, c.click);
    EXPECT_EQ(RebuildSettings.TransferRecords, c.transfer_records);
    EXPECT_EQ(view.title(), c.title);
    ExpectOptions(view, c.options);
  }
}

TEST_F(ConfigProcTest, ClickingTheCurrentActionChangesNothing) {
  RebuildSettings.Action = ACTION_COMPACT;
  RebuildSettings.TransferRecords = 0;
  RebuildSettings.TransferSchema = 0;
  Open();
  // The title and the enabled box are marks. If OnAction went past its early return for the
  // current action, it would write the compact title again and disable Rebuild nodes.
  view_.SetWindowTitle("unchanged");
  view_.SetEnabled(IDC_REBUILD_NODES, true);
  ClickRadio(IDC_ACTION_COMPACT);
  EXPECT_EQ(view_.title(), "unchanged");
  EXPECT_TRUE(view_.IsEnabled(IDC_REBUILD_NODES));
}

// OnAction clears the box and then sends the dialog its own Replace command, so the label, the
// target field and the back-up paths are put back by the same handler that serves a click.
TEST_F(ConfigProcTest, MergeClearsAndDisablesReplace) {
  SourcePath = MakeFile("orders.dat");
  RebuildSettings.Replace = 1;
  Open();
  // Without a proposal to begin with, the checks for empty values at the end would prove nothing.
  ASSERT_EQ(view_.GetText(IDC_TARGET), "orders01.dat");
  ASSERT_FALSE(BackupPath.empty());
  ClickRadio(IDC_ACTION_MERGE);
  EXPECT_EQ(RebuildSettings.Replace, 0);
  EXPECT_FALSE(view_.IsChecked(IDC_REPLACE));
  EXPECT_FALSE(view_.IsEnabled(IDC_REPLACE));
  EXPECT_EQ(view_.GetText(IDC_TARGET_LABEL), "&Destination");
  EXPECT_TRUE(view_.IsEnabled(IDC_TARGET));
  EXPECT_TRUE(view_.IsEnabled(IDC_TARGET_BROWSE));
  EXPECT_EQ(view_.GetText(IDC_TARGET), "");
  EXPECT_EQ(BackupPath, "");
  EXPECT_EQ(BackupName, "");
}

TEST_F(ConfigProcTest, TransferSchemaFollowsTransferRecords) {
  Open();
  ASSERT_TRUE(view_.IsChecked(IDC_TRANSFER_SCHEMA));
  // The setting starts on, so the first click turns it off. Transfer schema cannot be clicked
  // itself; the handler sets it from the new value of Transfer records.
  for (bool expected : {false, true, false}) {
    ClickCheckBox(IDC_TRANSFER_RECORDS);
    EXPECT_EQ(RebuildSettings.TransferRecords != 0, expected);
    EXPECT_EQ(view_.IsChecked(IDC_TRANSFER_SCHEMA), expected);
  }
}

TEST_F(ConfigProcTest, ReplaceProposesBackupNameAndBack) {
  SourcePath = MakeFile("orders.dat");
  // Occupies the first candidate, so the proposal has to move on to orders02.dat.
  MakeFile("orders01.dat");
  Open();
  // Written straight to the view without a command, so the settings keep their values and the
  // checks below can hold only if the Replace handler sets the boxes again.
  view_.SetChecked(IDC_TRANSFER_RECORDS, false);
  view_.SetChecked(IDC_TRANSFER_SCHEMA, false);

  ClickCheckBox(IDC_REPLACE);
  EXPECT_EQ(RebuildSettings.Replace, 1);
  EXPECT_EQ(view_.GetText(IDC_TARGET_LABEL), "&Back-up file:");
  EXPECT_FALSE(view_.IsEnabled(IDC_TARGET));
  EXPECT_FALSE(view_.IsEnabled(IDC_TARGET_BROWSE));
  EXPECT_EQ(view_.GetText(IDC_TARGET), "orders02.dat");
  EXPECT_EQ(BackupPath, (dir_ / "orders02.dat").string());
  // In Rebuild, Replace checks both transfer boxes (the settings follow at OK).
  EXPECT_TRUE(view_.IsChecked(IDC_TRANSFER_RECORDS));
  EXPECT_TRUE(view_.IsChecked(IDC_TRANSFER_SCHEMA));

  // Unticking makes the target editable and empty; it does not bring back a destination that was
  // shown before.
  ClickCheckBox(IDC_REPLACE);
  EXPECT_EQ(RebuildSettings.Replace, 0);
  EXPECT_EQ(view_.GetText(IDC_TARGET_LABEL), "&Destination");
  EXPECT_TRUE(view_.IsEnabled(IDC_TARGET));
  EXPECT_EQ(view_.GetText(IDC_TARGET), "");
  EXPECT_EQ(BackupPath, "");
  EXPECT_EQ(BackupName, "");
}

TEST_F(ConfigProcTest, BackupNameFollowsTypedSourceWhileReplaceIsSet) {
  const std::string existing = MakeFile("Orders.DAT");
  RebuildSettings.Replace = 1;
  Open();
  TypeSource(existing);
  EXPECT_EQ(SourcePath, existing) << "typed paths keep their case";
  // The proposal keeps the case of both the name and its ending.
  EXPECT_EQ(view_.GetText(IDC_TARGET), "Orders01.DAT");
  // There is no such file, so the handler drops the proposal rather than leave one that belongs to
  // the previous source.
  TypeSource(existing + "x");
  EXPECT_EQ(view_.GetText(IDC_TARGET), "");
  EXPECT_EQ(BackupName, "");
  TypeSource(dir_.string());  // a folder is no file
  EXPECT_EQ(view_.GetText(IDC_TARGET), "");
  TypeSource(existing);
  EXPECT_EQ(view_.GetText(IDC_TARGET), "Orders01.DAT");
  // The same text again changes nothing, even when the field was altered.
  view_.SetText(IDC_TARGET, "kept");
  TypeSource(existing);
  EXPECT_EQ(view_.GetText(IDC_TARGET), "kept");
}

// With Replace clear there is no back-up name to keep in step, so the handler returns first.
// SourcePath then waits for OK, a browse or a tick of Replace to read the field.
TEST_F(ConfigProcTest, TypedSourceIsIgnoredWhileReplaceIsClear) {
  const std::string existing = MakeFile("orders.dat");
  Open();
  view_.SetText(IDC_TARGET, "out.dat");
  TypeSource(existing);
  EXPECT_EQ(SourcePath, "");
  EXPECT_EQ(view_.GetText(IDC_TARGET), "out.dat");
}

// answer matters only where a question is asked, and icon is compared only where message is set.
struct OkCase {
  const char* name;
  ActionId action;
  std::int32_t replace;
  const char* source;  // "@name" is a file created in the test folder
  const char* target;
  MessageAnswer answer;
  const char* message;  // null: no box; "@source" is the source path itself
  MessageIcon icon;
  bool ends;
};

// Some cases break a later rule as well: missing_source also has an empty destination, yet one box
// alone may appear, and it must be about the source. A check moved out of order would show another
// text.
TEST_F(ConfigProcTest, OkChecksFilesInOrder) {
  const OkCase kCases[] = {
      {"no_source", ACTION_REBUILD, 0, "", "@dest.dat", MessageAnswer::kNo,
       "No source file name is provided.", MessageIcon::kWarning, false},
      {"missing_source", ACTION_REBUILD, 0, "/nowhere/x.dat", "", MessageAnswer::kNo, "@source",
       MessageIcon::kWarning, false},
      {"source_is_folder", ACTION_REBUILD, 0, "@", "", MessageAnswer::kNo,
       "@source is a folder, not a database file.", MessageIcon::kWarning, false},
      {"no_destination", ACTION_REBUILD, 0, "@src.dat", "", MessageAnswer::kNo,
       "No destination file name is provided.", MessageIcon::kWarning, false},
      {"merge_missing_destination", ACTION_MERGE, 0, "@src.dat", "/nowhere/d.dat",
       MessageAnswer::kNo, "Destination file doesn't exist. Choose existing database.",
       MessageIcon::kWarning, false},
      {"merge_existing_destination", ACTION_MERGE, 0, "@src.dat", "@dest.dat", MessageAnswer::kNo,
       nullptr, MessageIcon::kNone, true},
      {"rebuild_new_destination", ACTION_REBUILD, 0, "@src.dat", "new.dat", MessageAnswer::kNo,
       nullptr, MessageIcon::kNone, true},
      {"rebuild_existing_no", ACTION_REBUILD, 0, "@src.dat", "@dest.dat", MessageAnswer::kNo,
       "Destination file already exists. Do you want to replace it?", MessageIcon::kQuestion,
       false},
      {"compact_existing_yes", ACTION_COMPACT, 0, "@src.dat", "@dest.dat", MessageAnswer::kYes,
       "Destination file already exists. Do you want to replace it?", MessageIcon::kQuestion, true},
      {"replace_ignores_destination", ACTION_REBUILD, 1, "@src.dat", "", MessageAnswer::kNo,
       nullptr, MessageIcon::kNone, true},
  };
  for (const OkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A lone @ gives the test folder itself, @src.dat a new database of that name, and any other
    // text is passed on unchanged.
    auto resolve = [&](const std::string& text) {
      return !text.empty() && text[0] == '@'
                 ? (text == "@" ? dir_.string() : MakeFile(text.substr(1)))
                 : text;
    };
    RebuildSettings.Action = c.action;
    RebuildSettings.Replace = c.replace;
    boxes_ = RecordingBoxes();
    boxes_.answer = c.answer;
    ended_ = 0;
    Open();
    const std::string source = resolve(c.source);
    std::string target = resolve(c.target);
    // Moved into the test folder but not created: a rebuild to a name that is still free asks
    // nothing.
    if (target == "new.dat") target = (dir_ / "new.dat").string();
    // No change command follows, so OK itself has to take the paths from the fields.
    view_.SetText(IDC_SOURCE, source);
    view_.SetText(IDC_TARGET, target);
    Command(IDOK);
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes_.shown.empty());
    } else {
      // An assertion that stops the test, because the lines below index the first box.
      ASSERT_EQ(boxes_.shown.size(), 1u);
      std::string want = c.message;
      // 7 is the length of @source; what follows it in the message stays.
      if (want.starts_with("@source")) want.replace(0, 7, source);
      EXPECT_EQ(boxes_.shown[0].text, want);
      // The caption in the string table ends with a blank and the built-in fallback does not, so
      // this also shows that the table's text was used.
      EXPECT_EQ(boxes_.shown[0].caption, "Invalid file name ");
      EXPECT_EQ(boxes_.shown[0].icon, c.icon);
      EXPECT_EQ(boxes_.shown[0].buttons,
                c.icon == MessageIcon::kQuestion ? MessageButtons::kYesNo : MessageButtons::kOk);
    }
    EXPECT_EQ(ended_, c.ends ? IDOK : 0);
    // The databases of one case, and the settings file that an accepted OK wrote, must not be
    // there for the next one. The folder is made again because the next case creates its files in
    // it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// refused_as is the role that the message gives to the endangered file: source, back-up or
// destination.
struct TemporaryNameCase {
  const char* name;
  ActionId action;
  std::int32_t replace;
  bool rebuild_nodes;
  const char* source;       // created in the test folder
  const char* destination;  // in the test folder; "@name" is created there
  const char* refused_as;   // null: OK ends the dialog
};

// The temporary file carries a path's name with the ending $$$. A source orders.dat thus gives
// orders.$$$, which meets a destination of that name, and x.$$$ gives itself. With Rebuild nodes
// off the node stage does not run, and the same paths are accepted.
TEST_F(ConfigProcTest, OkRefusesPathsThatTheTemporaryFileWouldDelete) {
  const TemporaryNameCase kCases[] = {
      {"source_is_temporary", ACTION_REBUILD, 0, true, "x.$$$", "out.dat", "source"},
      {"source_is_temporary_without_nodes", ACTION_REBUILD, 0, false, "x.$$$", "out.dat", nullptr},
      // The back-up x0000001.$$$ is what the node stage rebuilds under Replace.
      {"backup_is_temporary", ACTION_COMPACT, 1, true, "x.$$$", "", "back-up"},
      {"destination_is_temporary", ACTION_REBUILD, 0, true, "orders.dat", "orders.$$$",
       "destination"},
      {"destination_is_temporary_without_nodes", ACTION_REBUILD, 0, false, "orders.dat",
       "orders.$$$", nullptr},
      {"merge_into_left_over_temporary", ACTION_MERGE, 0, true, "orders.dat", "@orders.$$$",
       "destination"},
      {"normal_pair", ACTION_REBUILD, 0, true, "orders.dat", "rebuilt.dat", nullptr},
      {"normal_replace", ACTION_REBUILD, 1, true, "orders.dat", "", nullptr},
  };
  for (const TemporaryNameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartCase(c.action, c.replace);
    // A mark that a refused OK must leave alone, since the title is set in Commit, after the
    // checks.
    main_view_.SetWindowTitle("untitled");
    Open();
    // MakeFile runs before the change is sent, which matters because the handler proposes a
    // back-up only for a source that exists.
    TypeSource(MakeFile(c.source));  // proposes the back-up under Replace
    // The merge case creates its destination, because a merge into a missing file would be refused
    // earlier and with another message.
    const std::string destination =
        c.destination[0] == '@' ? MakeFile(c.destination + 1) : (dir_ / c.destination).string();
    if (c.replace == 0) view_.SetText(IDC_TARGET, destination);
    // OK takes this choice from the check box and not from RebuildSettings, so setting the box is
    // enough.
    view_.SetChecked(IDC_REBUILD_NODES, c.rebuild_nodes);
    Command(IDOK);
    if (c.refused_as == nullptr) {
      EXPECT_TRUE(boxes_.shown.empty());
      EXPECT_EQ(ended_, IDOK);
    } else {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_NE(boxes_.shown[0].text.find(std::string("would be the ") + c.refused_as),
                std::string::npos)
          << boxes_.shown[0].text;
      EXPECT_EQ(boxes_.shown[0].caption, "Invalid file name ");
      EXPECT_EQ(boxes_.shown[0].icon, MessageIcon::kWarning);
      EXPECT_EQ(boxes_.shown[0].buttons, MessageButtons::kOk);
      EXPECT_EQ(ended_, 0) << "the dialog stays open";
      EXPECT_EQ(main_view_.title(), "untitled");
      EXPECT_FALSE(std::filesystem::exists(dir_ / "rebuild.ini")) << "nothing is saved";
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

TEST_F(ConfigProcTest, CaptionFallsBackWhenStringIsMissing) {
  // One string is withheld while the others still come from the table. OK on the empty source
  // field then warns as usual, but under the fallback caption, which has no blank at its end.
  dialog_.load_string = [](int id) -> const char* {
    return id == IDS_INVALID_CAPTION ? nullptr : res::LoadString(id);
  };
  Open();
  Command(IDOK);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, "Invalid file name");
}

TEST_F(ConfigProcTest, OkCommitsSettingsTitleAndSaves) {
  const std::string source = MakeFile("customers_2024.dat");
  // The destination gets a folder of its own, so that SourceDir and DestinationDir cannot be
  // mistaken for each other.
  std::filesystem::create_directory(dir_ / "out");
  // The file itself is not created, which is why OK asks nothing about replacing it.
  const std::string destination = (dir_ / "out" / "Rebuilt_Customers.dat").string();
  Open();
  view_.SetText(IDC_SOURCE, source);
  view_.SetText(IDC_TARGET, destination);
  // Neither box has a handler of its own; Commit reads them when OK is accepted.
  view_.SetChecked(IDC_CREATE_LOG, true);
  view_.SetChecked(IDC_REBUILD_NODES, false);
  Command(IDOK);
  EXPECT_EQ(ended_, IDOK);
  EXPECT_EQ(SourcePath, source);
  EXPECT_EQ(DestinationPath, destination);
  EXPECT_EQ(RebuildSettings.LogIt, 1);
  EXPECT_EQ(RebuildSettings.RebuildNodes, 0);
  EXPECT_EQ(RebuildSettings.TransferSchema, 1);
  EXPECT_EQ(RebuildSettings.SourceDir, dir_.string());
  EXPECT_EQ(RebuildSettings.DestinationDir, (dir_ / "out").string());
  // Whole file names: no cut at 15 characters.
  EXPECT_EQ(main_view_.title(), "Rebuild customers_2024.dat -> Rebuilt_Customers.dat");
  // Read back from the file, which shows that Commit fills the record before it saves it.
  const std::string ini = ReadIni();
  EXPECT_NE(ini.find("LogIt = 1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("RebuildNodes = 0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("SourceDir = " + dir_.string()), std::string::npos) << ini;
  EXPECT_TRUE(boxes_.shown.empty());
}

// Under Replace the title takes the action and the source alone, and Commit keeps the source's
// folder as DestinationDir too.
TEST_F(ConfigProcTest, OkWithReplaceNamesOnlyTheSource) {
  const std::string source = MakeFile("stock.dat");
  RebuildSettings.Action = ACTION_COMPACT;
  RebuildSettings.Replace = 1;
  RebuildSettings.TransferRecords = 0;
  RebuildSettings.TransferSchema = 0;
  Open();
  TypeSource(source);
  Command(IDOK);
  EXPECT_EQ(ended_, IDOK);
  EXPECT_EQ(main_view_.title(), "Compact stock.dat");
  EXPECT_EQ(RebuildSettings.DestinationDir, dir_.string());
  // stock has five characters, so the number gets three places. The name is still free at OK, so
  // RefreshBackupName leaves the proposal as it is.
  EXPECT_EQ(BackupPath, (dir_ / "stock001.dat").string()) << "OK keeps the proposed back-up";
  EXPECT_NE(ReadIni().find("Action = Compact"), std::string::npos);
}

TEST_F(ConfigProcTest, FailedSaveStillEndsWithOk) {
  const std::string source = MakeFile("stock.dat");
  // This folder does not exist, so the settings cannot be written there.
  settings::SetSettingsFolderForTesting((dir_ / "missing" / "folder").string());
  RebuildSettings.Replace = 1;
  Open();
  view_.SetText(IDC_SOURCE, source);
  Command(IDOK);
  // SaveSettings reports the failure itself, and Commit goes on to end the dialog. The operator
  // sees one box, and the choices stay in force in memory.
  EXPECT_EQ(ended_, IDOK);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Unable to save configuration");
}

TEST_F(ConfigProcTest, CancelRestoresActionAndReplaceAndEmptiesPaths) {
  SourcePath = MakeFile("orders.dat");
  DestinationPath = "/x/y.dat";
  Open();
  ClickCheckBox(IDC_REPLACE);
  ClickRadio(IDC_ACTION_COMPACT);
  // Choosing compact wrote this setting at once, not at OK. The dialog remembers just Action and
  // Replace from its opening, so the 0 is still there after Cancel.
  ASSERT_EQ(RebuildSettings.TransferRecords, 0);
  Command(IDCANCEL);
  EXPECT_EQ(ended_, IDCANCEL);
  EXPECT_EQ(RebuildSettings.Action, ACTION_REBUILD);
  EXPECT_EQ(RebuildSettings.Replace, 0);
  EXPECT_EQ(RebuildSettings.TransferRecords, 0) << "only Action and Replace are put back";
  EXPECT_EQ(SourcePath, "");
  EXPECT_EQ(DestinationPath, "");
  EXPECT_EQ(BackupPath, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rebuild.ini"));
  // The next opening shows an empty source field.
  FakeDialogView reopened;
  dialog_.view = &reopened;
  Open();
  EXPECT_EQ(reopened.GetText(IDC_SOURCE), "");
}

// The reset calls InitConfigDialog directly and does not send kMsgInitDialog, so saved_action
// still holds the merge that the dialog opened with, and a Cancel after the reset would bring it
// back.
TEST_F(ConfigProcTest, ResetDefaultReinitialisesWithoutSaving) {
  RebuildSettings.Action = ACTION_MERGE;
  RebuildSettings.LogIt = 1;
  RebuildSettings.TransferSchema = 0;
  SourcePath = "/some/source.dat";
  DestinationPath = "/some/dest.dat";
  Open();
  Command(IDC_RESET_DEFAULT);
  EXPECT_EQ(RebuildSettings.Action, ACTION_REBUILD);
  EXPECT_EQ(RebuildSettings.LogIt, 0);
  EXPECT_EQ(RebuildSettings.ShowMerge, 1);
  EXPECT_EQ(view_.title(), "Rebuild Configuration");
  EXPECT_TRUE(view_.IsChecked(IDC_ACTION_REBUILD));
  EXPECT_FALSE(view_.IsChecked(IDC_ACTION_MERGE));
  ExpectOptions(view_, {false, true, true, true, true, true, true});
  // The settings return to their defaults, but the job paths are kept and written to the fields
  // again.
  EXPECT_EQ(view_.GetText(IDC_SOURCE), "/some/source.dat");
  EXPECT_EQ(view_.GetText(IDC_TARGET), "/some/dest.dat");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rebuild.ini"));
  EXPECT_EQ(ended_, 0);
}

TEST_F(ConfigProcTest, SourceBrowseStartsWhereTheFieldPoints) {
  const std::string file = MakeFile("orders.dat");
  std::filesystem::create_directory(dir_ / "sub");
  // In order: a folder is used as it stands; a file gives its folder; a missing file still gives
  // its folder if that exists; a path without an existing folder, or an empty field, leaves the
  // remembered one.
  const struct {
    std::string typed;
    std::string folder;
  } kCases[] = {
      {(dir_ / "sub").string(), (dir_ / "sub").string()},
      {file, dir_.string()},
      {(dir_ / "sub" / "not_there.dat").string(), (dir_ / "sub").string()},
      {"/no/such/folder/x.dat", "/kept"},
      {"", "/kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    // Set again in each round, because BrowseSource changes SourceDir before it shows the file
    // dialog, and a cancel does not undo that.
    RebuildSettings.SourceDir = "/kept";
    Open();
    view_.SetText(IDC_SOURCE, c.typed);
    files_.requests.clear();
    files_.result.reset();
    Command(IDC_SOURCE_BROWSE);
    ASSERT_EQ(files_.requests.size(), 1u);
    const OpenFileRequest& request = files_.requests[0];
    EXPECT_EQ(request.folder, c.folder);
    // BrowseSource hands over a folder but no file name, unlike the browse for the destination.
    EXPECT_EQ(request.file, "");
    EXPECT_EQ(request.title, "Source ZEM Database");
    EXPECT_TRUE(request.file_must_exist);
    EXPECT_TRUE(request.path_must_exist);
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].name, "ZEM Databases");
    EXPECT_EQ(request.filters[0].patterns.size(), 10u);
    EXPECT_EQ(request.filters[1].patterns, std::vector<std::string>{"*.*"});
    // Cancelled: the field is read back.
    EXPECT_EQ(SourcePath, c.typed);
  }
}

// The chosen path is put into the field without a change command, so BrowseSource has to form the
// back-up name itself.
TEST_F(ConfigProcTest, SourceBrowseTakesTheChoice) {
  const std::string file = MakeFile("Orders.DAT");
  RebuildSettings.Replace = 1;
  Open();
  files_.result = file;
  Command(IDC_SOURCE_BROWSE);
  EXPECT_EQ(SourcePath, file);
  EXPECT_EQ(view_.GetText(IDC_SOURCE), file);
  EXPECT_EQ(RebuildSettings.SourceDir, dir_.string());
  EXPECT_EQ(view_.GetText(IDC_TARGET), "Orders01.DAT");
}

// The file for lost table descriptions: offered from the source's folder,
// for a rebuild only, checked at OK and handed to the job.
TEST_F(ConfigProcTest, SchemaFromIsOfferedBesideTheSourceAndCheckedAtOk) {
  const std::string source = MakeFile("orders.dat");
  const std::string sibling = MakeFile("clients.dat");
  // With Replace set, OK needs no destination and asks nothing about one, so the boxes seen below
  // come from the check of the table descriptions file.
  RebuildSettings.Replace = 1;
  Open();
  EXPECT_TRUE(view_.IsEnabled(IDC_SCHEMA_FROM));
  TypeSource(source);
  files_.result = sibling;
  Command(IDC_SCHEMA_FROM_BROWSE);
  ASSERT_EQ(files_.requests.size(), 1u);
  // The typed source exists, so its own folder is offered and not SourceDir.
  EXPECT_EQ(files_.requests[0].folder, dir_.string());
  EXPECT_TRUE(files_.requests[0].file_must_exist);
  EXPECT_EQ(view_.GetText(IDC_SCHEMA_FROM), sibling);

  struct Case {
    const char* name;
    std::string field;
    std::string message;  // "" = accepted
  };
  // The accepted case comes last, so that schema_from_ still names the sibling when the action
  // changes below and its emptying can be seen.
  const Case cases[] = {
      {"a missing file", (dir_ / "none.dat").string(), (dir_ / "none.dat").string()},
      {"the source itself", source,
       "The table descriptions must come from another file of the application than the "
       "source."},
      {"another file", sibling, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_ = RecordingBoxes();
    ended_ = 0;
    view_.SetText(IDC_SCHEMA_FROM, c.field);
    Command(IDOK);
    if (c.message.empty()) {
      EXPECT_EQ(ended_, IDOK);
      EXPECT_EQ(schema_from_, sibling);
    } else {
      EXPECT_EQ(ended_, 0);
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text, c.message);
    }
  }
  // Another action than Rebuild takes no such file.
  ClickRadio(IDC_ACTION_COMPACT);
  EXPECT_FALSE(view_.IsEnabled(IDC_SCHEMA_FROM));
  EXPECT_FALSE(view_.IsEnabled(IDC_SCHEMA_FROM_BROWSE));
  // The field may still show a path, but ValidateSchemaFrom empties the choice first and, for an
  // action other than a rebuild, returns before it reads the field.
  Command(IDOK);
  EXPECT_EQ(schema_from_, "");
}

TEST_F(ConfigProcTest, DestinationBrowseByAction) {
  for (ActionId action : {ACTION_REBUILD, ACTION_MERGE}) {
    SCOPED_TRACE(action);
    RebuildSettings.Action = action;
    // The folder and the path are set again in each round, because the choice at the end of the
    // first round replaces them.
    RebuildSettings.DestinationDir = "/dest/dir";
    DestinationPath = "/dest/dir/proposed.dat";
    files_.requests.clear();
    files_.result.reset();
    Open();
    Command(IDC_TARGET_BROWSE);
    ASSERT_EQ(files_.requests.size(), 1u);
    const OpenFileRequest& request = files_.requests[0];
    EXPECT_EQ(request.title, "Destination ZEM Database");
    EXPECT_EQ(request.file, "/dest/dir/proposed.dat");
    EXPECT_EQ(request.folder, "/dest/dir");
    // A rebuild may name a file that is yet to be written; a merge adds to one that must be there.
    EXPECT_EQ(request.file_must_exist, action == ACTION_MERGE);
    EXPECT_TRUE(request.no_read_only);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "All Files");
    EXPECT_EQ(DestinationPath, "/dest/dir/proposed.dat") << "a cancel changes nothing";

    // The file need not exist: the fake hands the path back unchecked.
    files_.result = (dir_ / "Chosen.dat").string();
    Command(IDC_TARGET_BROWSE);
    EXPECT_EQ(DestinationPath, (dir_ / "Chosen.dat").string());
    EXPECT_EQ(view_.GetText(IDC_TARGET), DestinationPath);
    EXPECT_EQ(RebuildSettings.DestinationDir, dir_.string());
  }
}

// While Replace is clear, the typed text stays in the field alone, and ticking the box reads it
// from there. clients is cut to six characters, so that name and number together make eight:
// client01.
TEST_F(ConfigProcTest, ReplaceTickedAfterTypingFormsTheBackupFromTheField) {
  Open();
  TypeSource(MakeFile("clients.dat"));  // Replace clear: not taken yet
  ClickCheckBox(IDC_REPLACE);
  EXPECT_EQ(view_.GetText(IDC_TARGET), "client01.dat");
  EXPECT_EQ(BackupPath, (dir_ / "client01.dat").string());
  Command(IDOK);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(ended_, IDOK);
}

// No case sets both question and refusal: whatever is refused must be refused without asking, and
// an answered question must not be followed by a refusal.
struct LateFaultCase {
  const char* name;
  ActionId action;
  std::int32_t replace;
  const char* destination;  // "@source": the source; "@name": another file; "~name": a
                            // symbolic link to the source
  int backups_taken;        // client01.dat ... created after the dialog proposed one
  MessageAnswer answer;     // to the question whether to replace the destination
  const char* question;     // the question, asked only when nothing refuses; null when none
  const char* refusal;      // a part of the refusal; null when OK ends the dialog
};

// OK refuses what the job would find out only after the node stage, before
// it asks anything.
TEST_F(ConfigProcTest, OkRefusesWhatTheJobWouldFindOutLate) {
  const char* kQuestion = "Destination file already exists. Do you want to replace it?";
  // A destination that is the source exists by its nature, so a rebuild or compact could ask about
  // replacing it; the refusal has to come first, whichever answer stands ready. The link has a
  // name of its own but leads to the same file.
  const LateFaultCase kCases[] = {
      {"rebuild_onto_source", ACTION_REBUILD, 0, "@source", 0, MessageAnswer::kYes, nullptr,
       "is the source file itself. To repair a file in place, tick Replace source file."},
      {"rebuild_onto_source_no", ACTION_REBUILD, 0, "@source", 0, MessageAnswer::kNo, nullptr,
       "is the source file itself"},
      {"merge_into_source", ACTION_MERGE, 0, "@source", 0, MessageAnswer::kNo, nullptr,
       "is the source file itself"},
      {"compact_onto_link", ACTION_COMPACT, 0, "~link.dat", 0, MessageAnswer::kYes, nullptr,
       "is the source file itself"},
      {"existing_destination_yes", ACTION_REBUILD, 0, "@other.dat", 0, MessageAnswer::kYes,
       kQuestion, nullptr},
      {"existing_destination_no", ACTION_COMPACT, 0, "@other.dat", 0, MessageAnswer::kNo, kQuestion,
       nullptr},
      {"destination_folder_missing", ACTION_REBUILD, 0, "gone/new.dat", 0, MessageAnswer::kNo,
       nullptr, "gone does not exist. Choose a destination in another folder."},
      {"all_backups_taken", ACTION_REBUILD, 1, "", 99, MessageAnswer::kNo, nullptr,
       "are taken (client01.dat to client99.dat)"},
      {"proposed_backup_taken_since", ACTION_COMPACT, 1, "", 1, MessageAnswer::kNo, nullptr,
       nullptr},
  };
  for (const LateFaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartCase(c.action, c.replace);
    boxes_.answer = c.answer;
    Open();
    const std::string source = MakeFile("clients.dat");
    // client01.dat is proposed here, before the loop below creates the taken names. This order is
    // what lets a proposal go stale before OK.
    TypeSource(source);
    std::string destination = c.destination;
    if (destination == "@source") {
      destination = source;
    } else if (!destination.empty() && destination[0] == '@') {
      destination = MakeFile(destination.substr(1));
    } else if (!destination.empty() && destination[0] == '~') {
      destination = (dir_ / destination.substr(1)).string();
      std::filesystem::create_symlink(source, destination);
    } else if (!destination.empty()) {
      // For gone/new.dat this gives a path in a folder that does not exist.
      destination = (dir_ / destination).string();
    }
    if (c.replace == 0) view_.SetText(IDC_TARGET, destination);
    for (int n = 1; n <= c.backups_taken; ++n) {
      // BackupCandidate builds the names, so that they match those the program tries. Two places
      // are left for the number after client, so 99 files use up client01.dat to client99.dat.
      MakeFile(settings::BackupCandidate("client", n, "dat"));
    }
    Command(IDOK);
    std::vector<std::string> texts;
    for (const auto& box : boxes_.shown) texts.push_back(box.text);
    // Counts the boxes accounted for so far; a box beyond the expected ones makes the size checks
    // below fail.
    std::size_t next = 0;
    if (c.question != nullptr) {
      ASSERT_GT(texts.size(), next);
      EXPECT_EQ(texts[next++], c.question);
    }
    if (c.refusal != nullptr) {
      ASSERT_EQ(texts.size(), next + 1);
      EXPECT_NE(texts[next].find(c.refusal), std::string::npos) << texts[next];
      EXPECT_EQ(boxes_.shown[next].caption, "Invalid file name ");
      EXPECT_EQ(boxes_.shown[next].icon, MessageIcon::kWarning);
      EXPECT_EQ(ended_, 0);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "rebuild.ini")) << "nothing is saved";
    } else {
      EXPECT_EQ(texts.size(), next);
      // The dialog stays open here only when a question was answered with no. A kNo in a case
      // without a question must have no effect.
      EXPECT_EQ(ended_, c.answer == MessageAnswer::kNo && c.question != nullptr ? 0 : IDOK);
    }
    // client01.dat was taken after it was proposed, so OK has to move both the path and the field
    // on to the next number.
    if (std::string(c.name) == "proposed_backup_taken_since") {
      EXPECT_EQ(BackupPath, (dir_ / "client02.dat").string()) << "formed anew at OK";
      EXPECT_EQ(view_.GetText(IDC_TARGET), "client02.dat");
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// An empty source stands for one of the two long names, which the loop picks by replace. The
// messages must match in number, order and full wording.
struct RefuseBeforeAskingCase {
  const char* name;
  std::int32_t replace;
  const char* source;       // a file name in the test folder; `content` says what it holds
  const char* content;      // "database", "damaged" (header), "text", "empty", "none"
  const char* destination;  // in the test folder; an existing database unless "new:name"
  std::vector<std::string> messages;  // in order; "@source" starts with the source path
  bool ends;
};

// Every refusal comes before the question whether to replace an existing
// destination, and names the file and the reason.
TEST_F(ConfigProcTest, OkRefusesSourcesAndNamesBeforeAsking) {
  const std::string kQuestion = "Destination file already exists. Do you want to replace it?";
  // 300 letters and the four characters of .dat make 304 bytes, above the limit of 255.
  const std::string long_name = std::string(300, 'd') + ".dat";
  // 255 bytes: the longest name a source may have, whose back-up name is longer.
  const std::string longest_source = "a." + std::string(253, 'e');
  // In the back-up case the one-letter name is filled up to eight characters, a0000001. With the
  // dot and the 253-letter ending that makes 8 + 1 + 253 = 262 bytes, although the source's own
  // name, at 255, is allowed.
  const RefuseBeforeAskingCase kCases[] = {
      {"text_file",
       0,
       "letter.dat",
       "text",
       "out.dat",
       {"@source is not a ZEM database file: neither its header nor any of its nodes is that of a "
        "database."},
       false},
      {"empty_file",
       0,
       "empty.dat",
       "empty",
       "out.dat",
       {"@source is empty, not a database file."},
       false},
      {"short_file",
       0,
       "short.dat",
       "short",
       "out.dat",
       {"@source is too short to be a database file: it has 5 bytes, and the header of a "
        "database alone takes 8192."},
       false},
      {"damaged_header_sound_nodes", 0, "damaged.dat", "damaged", "out.dat", {kQuestion}, true},
      {"sound_database", 0, "clients.dat", "database", "out.dat", {kQuestion}, true},
      {"destination_name_too_long",
       0,
       "clients.dat",
       "database",
       "new:",
       {"The destination name " + long_name +
        " is too long: it has 304 bytes, and the system takes at most 255 in a file name."},
       false},
      {"source_name_too_long",
       0,
       "",
       "none",
       "out.dat",
       {"The source name " + long_name +
        " is too long: it has 304 bytes, and the system takes at most 255 in a file name."},
       false},
      {"backup_name_too_long",
       1,
       "",
       "database",
       "",
       {"The back-up name a0000001." + std::string(253, 'e') +
        " is too long: it has 262 bytes, and the system takes at most 255 in a file name."},
       false},
  };
  for (const RefuseBeforeAskingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StartCase(ACTION_REBUILD, c.replace);
    // Yes stands ready, so a question asked too early would be followed by the refusal, and the
    // surplus text would break the comparison of the lists.
    boxes_.answer = MessageAnswer::kYes;
    std::string name = c.source;
    if (name.empty()) name = c.replace != 0 ? longest_source : long_name;
    const std::string source = (dir_ / name).string();
    const std::string content = c.content;
    // The source with the 304-byte name is not created, as the system would not take it. OK checks
    // the length of a name before it looks for the file, so the message is still the one about
    // length.
    if (content == "database" || content == "damaged") MakeFile(name);
    if (content == "damaged") {
      // The magic, the byte-order word and the engine version destroyed.
      std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
      // Opened for both reading and writing, the file is not emptied, so the nodes behind the
      // header stay sound. The stream closes at the end of this block, before the dialog reads the
      // file.
      file.seekp(btree::kHdrMagic);
      file << std::string(16, 'x');
    }
    // 20000 bytes are more than the 8192 of a header, so the file is not refused as too short but
    // for what it holds.
    if (content == "text") std::ofstream(source) << std::string(20000, 'a');
    // The braces are needed: with parentheses the statement would declare a new stream called
    // source and create no file.
    if (content == "empty") std::ofstream{source};
    if (content == "short") std::ofstream(source) << "12345";
    Open();
    TypeSource(source);
    std::string destination = c.destination;
    // This path is only written to the field; no file is made under the overlong name.
    if (destination == "new:") {
      destination = (dir_ / long_name).string();
    } else if (!destination.empty()) {
      destination = MakeFile(destination);
    }
    if (c.replace == 0) view_.SetText(IDC_TARGET, destination);
    Command(IDOK);
    std::vector<std::string> want = c.messages;
    for (std::string& text : want) {
      if (text.starts_with("@source")) text.replace(0, 7, source);
    }
    std::vector<std::string> texts;
    for (const auto& box : boxes_.shown) texts.push_back(box.text);
    EXPECT_EQ(texts, want);
    EXPECT_EQ(ended_, c.ends ? IDOK : 0);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

TEST_F(ConfigProcTest, ChosenFileMovesTheFocusToOk) {
  const std::string file = MakeFile("orders.dat");
  for (int browse : {IDC_SOURCE_BROWSE, IDC_TARGET_BROWSE}) {
    SCOPED_TRACE(browse);
    Open();
    // Puts the focus where a click would leave it, and wipes out the IDOK that the round before
    // left in the fake.
    view_.SetFocus(browse);
    files_.result.reset();
    Command(browse);
    EXPECT_EQ(view_.focus(), browse) << "a cancelled browse leaves the focus";
    files_.result = file;
    Command(browse);
    EXPECT_EQ(view_.focus(), IDOK);
  }
}

// A null text, which a failed string load gives, yields no filters. The last pair has nothing
// between its bars for a pattern and is dropped, so two of the three pairs remain.
TEST(FilterTextTest, ParsesBarEndedPairs) {
  EXPECT_TRUE(ParseFilterText(nullptr).empty());
  const auto filters = ParseFilterText("A|*.a;*.b|All Files|*.*|Empty||");
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].name, "A");
  EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.a", "*.b"}));
  EXPECT_EQ(filters[1].name, "All Files");
}

// FormatTitle scans the format alone and copies the arguments as they are, so a percent sign in a
// file name comes through unchanged.
TEST(FormatTitleTest, ReplacesEachPercentS) {
  EXPECT_EQ(FormatTitle("%s %s -> %s", {"Merge", "a.dat", "b.dat"}), "Merge a.dat -> b.dat");
  EXPECT_EQ(FormatTitle("%s %s", {"Rebuild", "100%.dat"}), "Rebuild 100%.dat");
}

}  // namespace
}  // namespace zem::app
