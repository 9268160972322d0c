/*
 * Drives MergeProc with window messages against a fake view and a fake host, and checks buttons,
 * log file, clipboard, pop-up menu, counters and title. The tests post the job's commands
 * themselves; these wait in the main window's queue until Drain feeds them back into MergeProc, so
 * a posted change shows only after a drain. Settings, LogFile, CancelEvent and the queue are
 * globals shared by the tests, so whatever a test leaves in them can reach the next one.
 */
#include "app/merge_proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/app_test_support.h"
#include "app/window_messages.h"
#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "job/salvage_report.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "settings/settings_test_support.h"

namespace zem::app {
namespace {

using namespace zem::res;
using testing::FakeDialogView;
using testing::FakeMainHost;

class MergeProcTest : public os::testing::FolderTest {
 public:
  void SetUp() override {
    // The settings are globals, so they are reset before the window is initialised and again in
    // TearDown.
    settings::testing::ResetGlobals();
    // StartJob takes both the log file and the salvage report's folder from this path, so both
    // stay inside the test's own folder.
    host_.log_path = (dir_ / "rebuild.log").string();
    window_.view = &view_;
    window_.host = &host_;
    EXPECT_EQ(MergeProc(&window_, kMsgInitDialog, 0, 0), kResultTrue);
  }

  void TearDown() override { settings::testing::ResetGlobals(); }

  // Calls MergeProc directly, past the enabled state of the button: StartJob looks at job_running
  // alone, so a test can press Go! without configuring first.
  void Command(int id, unsigned notification = kNotifyClicked) {
    MergeProc(&window_, kMsgCommand, MakeCommand(id, notification), 0);
  }

  // Applies what the job's thread has posted, as the window's drain does.
  void Drain() {
    // Passes repeat until one returns 0, so whatever is posted while a pass runs is picked up by
    // the next.
    while (channel::DrainPostedItems(view_, channel::MainWindowQueue(),
                                     [this](int id, std::intptr_t value) {
                                       MergeProc(&window_, kMsgCommand, MakeCommand(id), value);
                                     }) > 0) {
    }
  }

  // What the job posts at its start and at its end.
  static void PostJobStart() {
    // These only enter the queue; the buttons change at the next Drain, and the tests use that gap
    // for clicks that come before the job's own disable.
    channel::PostEnableControl(IDC_GO, false);
    channel::PostEnableControl(IDC_CANCEL_JOB, true);
    channel::PostEnableControl(IDCANCEL, false);
    channel::PostEnableControl(IDC_CONFIGURE, false);
  }
  static void PostJobEnd() {
    channel::PostEnableControl(IDC_CONFIGURE, true);
    channel::PostEnableControl(IDC_CANCEL_JOB, false);
    channel::PostEnableControl(IDCANCEL, true);
    // The clear already restores the title, but job_running falls only with kCmdJobFinished after
    // it.
    channel::PostCommand(channel::CMD_CLEAR_STATUS);
    channel::PostCommand(kCmdJobFinished);
  }

  void AddLines(std::initializer_list<const char*> lines) {
    for (const char* line : lines) view_.ListAdd(IDC_LOG_LIST, line);
  }

  FakeDialogView view_;
  FakeMainHost host_;
  // Holds plain pointers to view_ and host_, so it is declared after them and destroyed first.
  MainWindow window_;
};

// Expected enabled states in the order Go!, Cancel, Configure..., Exit: {true, false, true, true}
// is a configured window with no job running.
struct Buttons {
  bool go, cancel, configure, exit;
};

void ExpectButtons(const FakeDialogView& view, Buttons want) {
  EXPECT_EQ(view.IsEnabled(IDC_GO), want.go);
  EXPECT_EQ(view.IsEnabled(IDC_CANCEL_JOB), want.cancel);
  EXPECT_EQ(view.IsEnabled(IDC_CONFIGURE), want.configure);
  EXPECT_EQ(view.IsEnabled(IDCANCEL), want.exit);
}

TEST_F(MergeProcTest, InitialisationEmptiesStatusAndDisablesGoAndCancel) {
  // SetUp has already initialised view_, so a fresh view is used; its placeholder texts prove that
  // the message itself empties the controls.
  FakeDialogView view;
  for (int id :
       {IDC_TABLE_GROUP, IDC_STATUS_LABEL1, IDC_STATUS_LABEL2, IDC_COUNTER1, IDC_COUNTER2}) {
    view.SetText(id, "placeholder");
  }
  MainWindow window{&view, &host_};
  EXPECT_EQ(MergeProc(&window, kMsgInitDialog, 0, 0), kResultTrue);
  for (int id :
       {IDC_TABLE_GROUP, IDC_STATUS_LABEL1, IDC_STATUS_LABEL2, IDC_COUNTER1, IDC_COUNTER2}) {
    EXPECT_EQ(view.GetText(id), "") << id;
  }
  ExpectButtons(view, {false, false, true, true});
}

TEST_F(MergeProcTest, ButtonsThroughAJob) {
  // Each step starts from the state the one before it left, so the order of the table matters.
  struct Step {
    const char* name;
    std::function<void(MergeProcTest&)> act;
    Buttons buttons;
  };
  // "go" expects Go! still enabled: StartJob sets job_running but leaves the buttons to the
  // commands the job posts.
  const Step kSteps[] = {
      {"configured", [](MergeProcTest& t) { t.Command(IDC_CONFIGURE); }, {true, false, true, true}},
      {"go", [](MergeProcTest& t) { t.Command(IDC_GO); }, {true, false, true, true}},
      // A click handled before the job's own disable: no dialog may write the
      // paths and settings that the job reads (a cancelled one would disable Go!).
      {"configure before the job took the buttons",
       [](MergeProcTest& t) {
         t.host_.dialog_result = IDCANCEL;
         t.Command(IDC_CONFIGURE);
       },
       {true, false, true, true}},
      {"job started",
       [](MergeProcTest& t) {
         PostJobStart();
         t.Drain();
       },
       {false, true, false, false}},
      {"cancel", [](MergeProcTest& t) { t.Command(IDC_CANCEL_JOB); }, {false, false, false, false}},
      {"configure during the job",
       [](MergeProcTest& t) { t.Command(IDC_CONFIGURE); },
       {false, false, false, false}},
      {"job ended",
       [](MergeProcTest& t) {
         PostJobEnd();
         t.Drain();
       },
       {false, false, true, true}},
      {"configure cancelled",
       [](MergeProcTest& t) {
         // The same answer as in the step before the job took the buttons, but now the dialog
         // opens, because kCmdJobFinished has cleared job_running.
         t.host_.dialog_result = IDCANCEL;
         t.Command(IDC_CONFIGURE);
       },
       {false, false, true, true}},
      {"configured again",
       [](MergeProcTest& t) {
         t.host_.dialog_result = IDOK;
         t.Command(IDC_CONFIGURE);
       },
       {true, false, true, true}},
      {"configure cancelled after OK",
       [](MergeProcTest& t) {
         t.host_.dialog_result = IDCANCEL;
         t.Command(IDC_CONFIGURE);
       },
       {false, false, true, true}},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act(*this);
    ExpectButtons(view_, step.buttons);
  }
  // Set by the "cancel" step and still set: the end of a job does not reset it, the next StartJob
  // does.
  EXPECT_TRUE(channel::CancelEvent.IsSet());
  EXPECT_EQ(host_.jobs_started, 1);
  // The four are "configured", "configure cancelled", "configured again" and "configure cancelled
  // after OK"; the two clicks with job_running set return before the dialog.
  EXPECT_EQ(host_.dialogs_run, 4) << "only the four clicks outside the job open the dialog";
}

TEST_F(MergeProcTest, OneJobAtATime) {
  Command(IDC_GO);
  Command(IDC_GO);  // a quick second click before the job took the buttons
  EXPECT_EQ(host_.jobs_started, 1);
  // Posting alone frees nothing; job_running falls when Drain hands the command to MergeProc.
  channel::PostCommand(kCmdJobFinished);
  Drain();
  Command(IDC_GO);
  EXPECT_EQ(host_.jobs_started, 2);
}

TEST_F(MergeProcTest, GoClearsALeftOverCancelButNotTheRunningJobs) {
  // Records whether the cancel signal is set at the moment a job starts.
  struct CancelRecordingHost : FakeMainHost {
    bool StartJob(const job::JobAdditions& additions) override {
      // Read before the base class counts the start, hence after StartJob's reset; a reset placed
      // after the host call would show up here as true.
      cancel_at_start.push_back(channel::CancelEvent.IsSet());
      return FakeMainHost::StartJob(additions);
    }
    std::vector<bool> cancel_at_start;
  };
  CancelRecordingHost host;
  // The replacement host needs the path too, since StartJob derives the report folder from it.
  host.log_path = host_.log_path;
  window_.host = &host;

  channel::CancelEvent.Set();  // signalled while no job ran
  Command(IDC_GO);
  Command(IDC_CANCEL_JOB);
  Command(IDC_GO);  // ignored: the running job's cancel stays
  EXPECT_TRUE(channel::CancelEvent.IsSet());
  channel::PostCommand(kCmdJobFinished);
  Drain();
  Command(IDC_GO);  // the cancel of the finished job does not stop the next one
  // Two entries for three clicks: the ignored Go! returned before it reached either the reset or
  // the host.
  EXPECT_EQ(host.cancel_at_start, (std::vector<bool>{false, false}));
  EXPECT_FALSE(channel::CancelEvent.IsSet());
}

TEST_F(MergeProcTest, ExitIsIgnoredWhileAJobRuns) {
  Command(IDC_GO);
  Command(IDCANCEL);  // Escape or a close request during the job
  EXPECT_TRUE(host_.quit_codes.empty());
  channel::PostCommand(kCmdJobFinished);
  Drain();
  Command(IDCANCEL);
  EXPECT_EQ(host_.quit_codes, std::vector<int>{0});
}

TEST_F(MergeProcTest, FailedThreadStartLeavesNoJobRunning) {
  // The host's false goes straight into job_running. No kCmdJobFinished would follow a thread that
  // never started, so a true here would block Exit for good.
  host_.thread_starts = false;
  Command(IDC_GO);
  Command(IDCANCEL);
  EXPECT_EQ(host_.quit_codes, std::vector<int>{0});
}

// The sibling file the dialog chose reaches the job with its report folder.
TEST_F(MergeProcTest, GoHandsTheJobTheSiblingTheDialogChose) {
  // Set by hand in place of the dialog; StartJob copies it into the additions it passes to the
  // host.
  window_.schema_from = (dir_ / "sibling.dat").string();
  Command(IDC_GO);
  EXPECT_EQ(host_.jobs_started, 1);
  EXPECT_EQ(host_.last_additions.schema_from, (dir_ / "sibling.dat").string());
}

TEST_F(MergeProcTest, GoEmptiesTheListAndOpensTheLogFile) {
  struct Case {
    const char* name;
    std::int32_t log_it;
    bool writable;
    bool file_expected;
  };
  const Case kCases[] = {
      {"log_on", 1, true, true},
      {"log_off", 0, true, false},
      {"log_unwritable", 1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The missing parent folder makes the open fail, as appending creates a file but no folders.
    host_.log_path = c.writable ? (dir_ / "rebuild.log").string()
                                : (dir_ / "no_such_folder" / "rebuild.log").string();
    settings::RebuildSettings.LogIt = c.log_it;
    AddLines({"old 1", "old 2"});
    // No case posts kCmdJobFinished, so the flag is cleared by hand; otherwise the second and
    // third Go! would be ignored.
    window_.job_running = false;
    Command(IDC_GO);
    // The open error is logged through the channel and reaches the list only when the queue is
    // drained.
    Drain();
    EXPECT_EQ(channel::LogFile.load() != nullptr, c.file_expected);
    EXPECT_EQ(std::filesystem::exists(host_.log_path), c.file_expected);
    // A job that leaves anything behind reports it beside rebuild.log.
    EXPECT_EQ(host_.last_additions.report.folder_if_lossy,
              std::filesystem::path(host_.log_path).parent_path().string());
    EXPECT_TRUE(host_.last_additions.report.path.empty());
    const auto lines = view_.Lines(IDC_LOG_LIST);
    if (c.log_it != 0 && !c.writable) {
      EXPECT_EQ(lines, std::vector<std::string>{"Error opening file " + host_.log_path});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // Taken out of the global as it is closed: StartJob opens a log only while LogFile is null, so
    // a leftover stream would change the next case.
    if (std::FILE* file = channel::LogFile.exchange(nullptr)) std::fclose(file);
    // "log_off" expects no file under this name, so the one written by "log_on" has to go first.
    std::filesystem::remove(dir_ / "rebuild.log");
  }
  EXPECT_EQ(host_.jobs_started, 3);
}

// rebuild.log lies in a folder every operator of the site group may change: a
// link planted under its name must not carry this operator's log elsewhere.
TEST_F(MergeProcTest, LogFileThatIsALinkIsRefusedAndItsTargetKept) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  const std::filesystem::path target = dir_ / "elsewhere" / "victim.txt";
  { std::ofstream(target) << "their bytes\n"; }
  std::filesystem::create_symlink(target, host_.log_path);
  settings::RebuildSettings.LogIt = 1;
  Command(IDC_GO);
  channel::LogPrintf("Re-building file %s\n", "clients.dat");  // what the job logs
  Drain();
  EXPECT_EQ(channel::LogFile.load(), nullptr);
  EXPECT_EQ(os::testing::ReadText(target.string()), "their bytes\n");
  EXPECT_TRUE(std::filesystem::is_symlink(host_.log_path)) << "the link is left as it was";
  // The refusal comes first because StartJob logs it after clearing the list; the job's own line
  // still arrives without a log file.
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST),
            (std::vector<std::string>{"Log file " + host_.log_path +
                                          " is a link or not a plain file; the log is not "
                                          "written to it.",
                                      "Re-building file clients.dat"}));
  EXPECT_EQ(host_.jobs_started, 1) << "the job runs without the file";
}

TEST_F(MergeProcTest, NewLogFileKeepsTheGroupsRightsAndNoMore) {
  // The umask cuts into kJobLogFileMode: 002 leaves 0664 whole, while 022 would give 0644. It
  // belongs to the whole process, so it is put back right after Go!.
  const mode_t old_umask = ::umask(002);  // the site's operators share their files
  settings::RebuildSettings.LogIt = 1;
  Command(IDC_GO);
  ::umask(old_umask);
  // Stops the test here on null, as the fclose at the end needs a stream.
  ASSERT_NE(channel::LogFile.load(), nullptr);
  struct stat info;
  ASSERT_EQ(::stat(host_.log_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  std::fclose(channel::LogFile.exchange(nullptr));
}

TEST_F(MergeProcTest, OpenLogFileStaysOpenAtGo) {
  std::FILE* open = std::fopen((dir_ / "earlier.log").c_str(), "a");
  // With LogFile already set, StartJob skips the open, so the stream stays the same and no
  // rebuild.log appears.
  channel::LogFile = open;
  settings::RebuildSettings.LogIt = 1;
  Command(IDC_GO);
  EXPECT_EQ(channel::LogFile.load(), open);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rebuild.log"));
}

TEST_F(MergeProcTest, CopyPutsSelectedLinesOnTheClipboard) {
  struct Case {
    const char* name;
    int id;
    unsigned notification;
    std::set<int> selected;
    const char* clipboard;
  };
  // Copy is handled before the notification check, so a shortcut works as well as the menu.
  // Indexes {0, 2, 4} of the five lines give a, b and c.
  const Case kCases[] = {
      {"menu", IDM_COPY, kNotifyClicked, {0, 2, 4}, "a\r\nb\r\nc\r\n"},
      {"ctrl_c", IDM_COPY, kNotifyAccelerator, {2}, "b\r\n"},
      {"ctrl_insert", IDM_COPY_ALT, kNotifyAccelerator, {0, 1}, "a\r\nx\r\n"},
      {"nothing_selected", IDM_COPY, kNotifyAccelerator, {}, "untouched"},
  };
  AddLines({"a", "x", "b", "y", "c"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With nothing selected the handler returns before SetClipboardText, so this marker has to
    // survive.
    host_.clipboard = "untouched";
    view_.Select(IDC_LOG_LIST, c.selected);
    Command(c.id, c.notification);
    EXPECT_EQ(host_.clipboard, c.clipboard);
  }
}

TEST_F(MergeProcTest, OtherCommandsActOnlyWithoutNotificationCode) {
  // An OK answer is ready, so only the notification check keeps the dialog from running and
  // enabling Go!.
  host_.dialog_result = IDOK;
  Command(IDC_CONFIGURE, kNotifyAccelerator);
  Command(IDC_GO, 5);
  Command(IDCANCEL, 5);
  EXPECT_EQ(host_.dialogs_run, 0);
  EXPECT_EQ(host_.jobs_started, 0);
  EXPECT_TRUE(host_.quit_codes.empty());
}

TEST_F(MergeProcTest, PopupMenuOnRightClickInsideTheListWithSelection) {
  struct Case {
    const char* name;
    unsigned mouse;
    Point cursor;
    bool selection;
    bool shown;
  };
  // The list covers 100..400 x 100..300.
  const Case kCases[] = {
      {"inside", kMouseRightButtonDown, {200, 200}, true, true},
      {"just_inside", kMouseRightButtonDown, {101, 299}, true, true},
      {"left_edge", kMouseRightButtonDown, {100, 200}, true, false},
      {"bottom_edge", kMouseRightButtonDown, {200, 300}, true, false},
      {"outside", kMouseRightButtonDown, {50, 200}, true, false},
      {"no_selection", kMouseRightButtonDown, {200, 200}, false, false},
      {"left_button", kMouseLeftButtonDown, {200, 200}, true, false},
  };
  AddLines({"a", "b"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.menus_shown = 0;
    host_.cursor = c.cursor;
    view_.Select(IDC_LOG_LIST, c.selection ? std::set<int>{1} : std::set<int>{});
    // The result is kResultFalse whether or not a menu was shown; only kMsgInitDialog returns
    // kResultTrue.
    EXPECT_EQ(MergeProc(&window_, kMsgMouseActivate, 0, MakeMouseActivate(c.mouse)), kResultFalse);
    EXPECT_EQ(host_.menus_shown, c.shown ? 1 : 0);
    if (c.shown) {
      EXPECT_EQ(host_.menu_items, std::vector<std::string>{"&Copy"});
      EXPECT_EQ(host_.menu_at.x, c.cursor.x);
      EXPECT_EQ(host_.menu_at.y, c.cursor.y);
    }
  }
}

TEST_F(MergeProcTest, ChoosingCopyInThePopupMenuCopies) {
  AddLines({"a", "b"});
  view_.Select(IDC_LOG_LIST, {1});
  host_.cursor = {200, 200};
  // The fake menu answers with this id, and ShowPopupMenu sends it back through MergeProc as an
  // ordinary command, so the copy runs by the same path as the menu item.
  host_.menu_choice = IDM_COPY;
  MergeProc(&window_, kMsgMouseActivate, 0, MakeMouseActivate(kMouseRightButtonDown));
  EXPECT_EQ(host_.clipboard, "b\r\n");
}

TEST_F(MergeProcTest, ProgressCommandsReachTheStatusArea) {
  channel::PostCommand(channel::CMD_RECORD_PHASE);
  Drain();  // the stage's zeros come first
  channel::PostCounter1(1234);
  channel::LogPrintf("Table %s\n", "clients");
  Drain();
  EXPECT_EQ(view_.GetText(IDC_STATUS_LABEL1), "Records read");
  // Counters are right-aligned to eight characters, so the leading spaces count in these
  // comparisons.
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), "    1234");
  EXPECT_EQ(view_.GetText(IDC_COUNTER2), "       0");
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST), std::vector<std::string>{"Table clients"});
}

TEST_F(MergeProcTest, ConfirmedConfigurationPutsTheFocusOnGo) {
  host_.dialog_result = IDCANCEL;
  Command(IDC_CONFIGURE);
  // A cancelled dialog leaves the focus alone; only OK moves it to Go!.
  EXPECT_EQ(view_.focus(), 0);
  host_.dialog_result = IDOK;
  Command(IDC_CONFIGURE);
  EXPECT_TRUE(view_.IsEnabled(IDC_GO));
  EXPECT_EQ(view_.focus(), IDC_GO);
}

TEST_F(MergeProcTest, CountersChangeTogether) {
  // Skips the queue, so the view can be checked between two counters.
  auto counter = [this](int id, std::intptr_t value) {
    MergeProc(&window_, kMsgCommand, MakeCommand(id), value);
  };
  counter(channel::CMD_SET_COUNTER1, 40);
  counter(channel::CMD_SET_COUNTER2, 40);
  counter(channel::CMD_SET_COUNTER1, 60);
  // A repaint here would show 60 read and 40 transferred.
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), "      40");
  // The waiting 60 is applied just before this second counter, so both change within one message.
  counter(channel::CMD_SET_COUNTER2, 60);
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), "      60");
  EXPECT_EQ(view_.GetText(IDC_COUNTER2), "      60");
  // Any other command applies a waiting first counter before itself.
  counter(channel::CMD_SET_COUNTER1, 80);
  counter(channel::CMD_CLEAR_STATUS, 0);
  // The 80 was written first and then wiped by the clear; in the opposite order it would still
  // stand here.
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), "");
}

// At namespace scope because MainWindow::now is a plain function pointer, and only a lambda
// without captures converts to one.
JobProgress::Clock::time_point test_now;

// The title shows the whole job's percentage: the node stage is its first
// 45% when records are transferred after it.
TEST_F(MergeProcTest, JobShowsPercentAndTimeLeftAfterTheTitle) {
  struct Case {
    settings::ActionId action;
    std::int32_t rebuild_nodes;
    const char* title_at_quarter;  // after 10 s at node (or leaf) 50 of 200
  };
  // Node 50 of 200 is a quarter of the stage's 450 thousandths: 112, shown as 11%. Ten seconds for
  // 112 leaves 10 * 888 / 112, about 79 s, or 1 min 19 s.
  const Case kCases[] = {
      {settings::ACTION_REBUILD, 1, "Job - 11%, 1 min 19 s left"},
      {settings::ACTION_MERGE, 1, "Job - 11%, 1 min 19 s left"},
      // A compact follows the leaf chain: it is measured by the leaves done.
      {settings::ACTION_COMPACT, 1, "Job - 11%, 1 min 19 s left"},
  };
  const std::string source = (dir_ / "source.dat").string();
  std::ofstream(source).close();
  // Sized so that the node count comes out as 200: 8192 bytes ahead of the nodes, then 1024 for
  // each.
  std::filesystem::resize_file(source, 8192 + 1024 * 200);
  window_.now = [] { return test_now; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.action);
    settings::RebuildSettings.Action = c.action;
    settings::RebuildSettings.RebuildNodes = c.rebuild_nodes;
    settings::RebuildSettings.TransferRecords = 1;
    settings::SourcePath = source;
    // Has to precede Go!, which reads the window's title as the base the progress is appended to.
    view_.SetWindowTitle("Job");
    test_now = {};
    Command(IDC_GO);
    channel::PostCommand(channel::CMD_NODE_PHASE);
    Drain();
    test_now += std::chrono::seconds(10);
    // Both counters carry 50: a rebuild or merge is measured by the first, a compact by the
    // second.
    channel::ReportProgress(50, 50);
    Drain();
    EXPECT_EQ(view_.title(), c.title_at_quarter);
    EXPECT_EQ(view_.GetText(IDC_STATUS_LABEL1), "Transferring node");
    EXPECT_EQ(view_.GetText(IDC_COUNTER1), "      50");
    EXPECT_EQ(view_.GetText(IDC_COUNTER2), "      50");
    channel::PostCommand(channel::CMD_SCHEMA_PHASE);
    Drain();
    // The transfer starts at 450 thousandths; with the clock still at 10 s, 10 * 550 / 450 gives
    // 12 s.
    EXPECT_EQ(view_.title(), "Job - 45%, 12 s left");
    // Restores the title and clears job_running, without which the next case's Go! would be
    // ignored.
    PostJobEnd();
    Drain();
    EXPECT_EQ(view_.title(), "Job");
  }
  settings::SourcePath.clear();
}

TEST_F(MergeProcTest, DestroyQuits) {
  // Unlike Exit, this message quits without looking at job_running.
  MergeProc(&window_, kMsgDestroy, 0, 0);
  EXPECT_EQ(host_.quit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace zem::app
