/*
 * Drives a real main window with simulated clicks and keys, and checks its buttons, labels, list,
 * title and clipboard. The fixture gives the window a job that calls the replaceable job_, so a
 * test supplies either a small scripted job that posts to the channel or the real JobThreadProc on
 * sample files. Jobs run on their own thread and their posts reach the widgets only while the GUI
 * thread serves events, so tests poll with WaitFor before they check the outcome. Modal dialogs
 * and menus block the click that opens them, so their handlers are armed beforehand.
 */
#include "app/qt/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/qt/config_dialog.h"
#include "app/qt/qt_test_support.h"
#include "channel/log_line_split.h"
#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "job/job_runner.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "settings/settings_test_support.h"

namespace zem::app::qt {
namespace {

using namespace zem::res;
namespace fs = std::filesystem;
using testing::Control;
using testing::WaitFor;
using testing::WhenModal;

// What every job posts at its start and at its end.
void PostJobStart() {
  channel::PostEnableControl(IDC_GO, false);
  channel::PostEnableControl(IDC_CANCEL_JOB, true);
  channel::PostEnableControl(IDCANCEL, false);
  channel::PostEnableControl(IDC_CONFIGURE, false);
}

void PostJobEnd() {
  // Go is not enabled again: the paths are cleared below, so the operator has to configure the
  // next job first.
  channel::PostEnableControl(IDC_CONFIGURE, true);
  channel::PostEnableControl(IDC_CANCEL_JOB, false);
  channel::PostEnableControl(IDCANCEL, true);
  channel::PostCommand(channel::CMD_CLEAR_STATUS);
  settings::SourcePath.clear();
  settings::DestinationPath.clear();
  settings::BackupPath.clear();
}

// Owns a shown window with its log file and settings in the test's own folder. Quit requests are
// recorded in quit_codes_ and do not end the test program's event loop.
class MainWindowTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    settings::testing::ResetGlobals(dir_.string());
    // Looks up job_ when a job starts, not when the window is built, so a test can assign its job
    // after SetUp. The additions are stored first, for jobs that pass them on to JobThreadProc.
    window_ = std::make_unique<MainWindowWidget>([this](const job::JobAdditions& additions) {
      additions_ = additions;
      return job_();
    });
    window_->SetQuitHandler([this](int code) { quit_codes_.push_back(code); });
    window_->SetLogFilePath((dir_ / "rebuild.log").string());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    // The job's thread must end before the globals are reset, because a job may still be reading
    // the paths.
    window_->JoinJob();
    window_.reset();
    settings::testing::ResetGlobals();
  }

  QPushButton* Button(int id) { return Control<QPushButton>(window_.get(), id); }
  QListWidget* List() { return Control<QListWidget>(window_.get(), IDC_LOG_LIST); }
  QString Text(int id) { return Control<QLabel>(window_.get(), id)->text(); }
  void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }
  bool JobDone() { return !window_->window().job_running; }

  // Configure... with the real dialog: fill the fields, then OK.
  void Configure(const std::string& source, const std::string& destination) {
    // Armed before the click, since the click does not return until the dialog closes. The strings
    // are captured by value because the handler runs later, from inside the dialog's event loop.
    WhenModal<ConfigDialogWidget>([source, destination](ConfigDialogWidget* dialog) {
      Control<QLineEdit>(dialog, IDC_SOURCE)->setText(QString::fromStdString(source));
      Control<QLineEdit>(dialog, IDC_TARGET)->setText(QString::fromStdString(destination));
      QTest::mouseClick(Control<QPushButton>(dialog, IDOK), Qt::LeftButton);
    });
    Click(IDC_CONFIGURE);
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < List()->count(); ++i)
      lines.push_back(List()->item(i)->text().toStdString());
    return lines;
  }

  // The order matters for the brace lists in the tests: {false, false, true, true} means that Go
  // and Cancel are off while Configure and Exit are on, the state with no job configured or
  // running.
  struct Buttons {
    bool go, cancel, configure, exit;
  };
  void ExpectButtons(Buttons want) {
    EXPECT_EQ(Button(IDC_GO)->isEnabled(), want.go);
    EXPECT_EQ(Button(IDC_CANCEL_JOB)->isEnabled(), want.cancel);
    EXPECT_EQ(Button(IDC_CONFIGURE)->isEnabled(), want.configure);
    EXPECT_EQ(Button(IDCANCEL)->isEnabled(), want.exit);
  }

  std::function<unsigned()> job_ = [] { return 0u; };
  // Written on the job's thread just before job_ runs.
  job::JobAdditions additions_;  // what the running job was given
  std::unique_ptr<MainWindowWidget> window_;
  std::vector<int> quit_codes_;
};

TEST_F(MainWindowTest, StartsWithEmptyStatusAreaAndFixedPitchCounters) {
  for (int id : {IDC_STATUS_LABEL1, IDC_STATUS_LABEL2, IDC_COUNTER1, IDC_COUNTER2}) {
    EXPECT_EQ(Text(id), "") << id;
  }
  EXPECT_EQ(window_->windowTitle(), "Database Utilities");
  ExpectButtons({false, false, true, true});
  EXPECT_TRUE(QFontInfo(Control<QLabel>(window_.get(), IDC_COUNTER1)->font()).fixedPitch());
  EXPECT_EQ(List()->selectionMode(), QAbstractItemView::ExtendedSelection);
}

// The job stops at a shared future after its last progress report, so the window can be checked in
// mid-run without a race. Releasing the promise lets it finish.
TEST_F(MainWindowTest, ConfigureGoRunsTheJobOnAWorkerThread) {
  const std::string source = (dir_ / "clients.dat").string();
  rebuild::testing::MakeSample(source, 10);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Starts as true, so the later check passes only if the job really ran and found itself on
  // another thread.
  std::atomic<bool> on_gui_thread{true};
  const auto gui_thread = std::this_thread::get_id();
  job_ = [&] {
    on_gui_thread = std::this_thread::get_id() == gui_thread;
    PostJobStart();
    channel::LogPrintf("Re-building file %s\n", settings::SourcePath.c_str());
    channel::PostCommand(channel::CMD_NODE_PHASE);
    for (int node = 1; node <= 100; ++node) channel::ReportProgress(node, node);
    released.wait();
    channel::LogPrintf("Done\n");
    PostJobEnd();
    return 0u;
  };

  Configure(source, (dir_ / "out.dat").string());
  EXPECT_EQ(window_->windowTitle(), "Rebuild clients.dat -> out.dat");
  ExpectButtons({true, false, true, true});

  Click(IDC_GO);
  // Waits for the last of the 100 reports. The queue is applied in order, so the buttons and
  // labels posted earlier are in place by then. Counters are padded to eight characters: five
  // spaces and three digits here.
  ASSERT_TRUE(WaitFor([&] { return Text(IDC_COUNTER2) == "     100"; }));
  EXPECT_EQ(Text(IDC_STATUS_LABEL1), "Transferring node");
  EXPECT_EQ(Text(IDC_COUNTER1), "     100");
  ExpectButtons({false, true, false, false});
  EXPECT_FALSE(on_gui_thread);

  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return JobDone(); }));
  ExpectButtons({false, false, true, true});
  // The entries carry no line break, although the job printed one after each line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Re-building file " + source, "Done"}));
  EXPECT_EQ(Text(IDC_COUNTER1), "");
  EXPECT_EQ(Text(IDC_STATUS_LABEL1), "");
}

TEST_F(MainWindowTest, EnterAfterOkStartsTheJobWhoseNodeStageShowsItsScale) {
  // A database grown to 400 nodes after the header region; the job below is
  // a stand-in.
  const std::string source = (dir_ / "clients.dat").string();
  rebuild::testing::MakeSample(source, 10);
  // The scale is taken from the file's size: 8192 bytes of header and 400 nodes of 1024 bytes make
  // 417792 bytes.
  std::filesystem::resize_file(source, 8192 + 1024 * 400);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  job_ = [&] {
    PostJobStart();
    channel::PostCommand(channel::CMD_NODE_PHASE);
    // 100 of 400 nodes is 0.25 of a stage worth 45 percent, so 11.25, which the title shows as
    // 11%.
    channel::ReportProgress(100, 50);
    released.wait();
    PostJobEnd();
    return 0u;
  };
  Configure(source, (dir_ / "out.dat").string());
  const QString title = "Rebuild clients.dat -> out.dat";
  EXPECT_EQ(window_->windowTitle(), title);
  ASSERT_EQ(window_->focusWidget(), Button(IDC_GO)) << "the next step after OK";

  // The key goes to whichever control has the focus, so this starts the job only because OK left
  // the focus on Go.
  QTest::keyClick(window_->focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Text(IDC_COUNTER2) == "      50"; }));
  EXPECT_EQ(Text(IDC_COUNTER1), "     100") << "the labels and counters stay as they were";
  EXPECT_EQ(Text(IDC_STATUS_LABEL1), "Transferring node");
  // Node 100 of 400: a quarter of the node stage, the first 45% of the job.
  EXPECT_TRUE(window_->windowTitle().startsWith(title + " - 11%"))
      << window_->windowTitle().toStdString();

  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return JobDone(); }));
  // The percentage is gone and the plain title is back once the job ends.
  EXPECT_EQ(window_->windowTitle(), title);
}

TEST_F(MainWindowTest, RealRebuildJob) {
  const std::string source = (dir_ / "clients.dat").string();
  const std::string destination = (dir_ / "rebuilt.dat").string();
  rebuild::testing::MakeSample(source, 300);
  job_ = [this] { return job::JobThreadProc(&additions_); };
  // Turns on the log file, whose closing line the wait below depends on.
  settings::RebuildSettings.LogIt = 1;
  Configure(source, destination);
  Click(IDC_GO);
  // The close line follows the job's end: the close handler posts it.
  ASSERT_TRUE(WaitFor(
      [&] {
        return JobDone() && !Lines().empty() &&
               Lines().back().find("log file") != std::string::npos;
      },
      30000));
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Job started ")) << lines.front();
  EXPECT_EQ(lines[1], "Re-building file " + source);
  EXPECT_EQ(lines.back(), "The log file was closed successfully");
  // The result block closes the job's own lines.
  const auto result = std::find(lines.begin(), lines.end(), "Result: done.");
  ASSERT_NE(result, lines.end());
  // Makes sure that a line follows the result line before result[1] is read.
  ASSERT_LT(result + 1, lines.end());
  EXPECT_EQ(result[1].rfind("Result file (", 0), 0u) << result[1];
  EXPECT_NE(result[1].find(destination), std::string::npos) << result[1];
  bool totals = false;
  for (const std::string& line : lines) {
    // Compares only the start of the line, so whatever follows the two totals does not matter.
    totals = totals || line.rfind("Total of 300 records read, 300 records transferred", 0) == 0;
  }
  EXPECT_TRUE(totals) << "no whole-database totals";
  EXPECT_TRUE(std::filesystem::exists(destination));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clients.$$$"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rebuild.log"));
  ExpectButtons({false, false, true, true});
}

// Cancel in the node stage of a Rebuild with Replace leaves things as they
// were: the source under its own name, no temporary file, no back-up.
TEST_F(MainWindowTest, CancelOfAReplaceLeavesTheSourceAsItWas) {
  const std::string source = (dir_ / "clients.dat").string();
  // Enough records that the job is still at work when the Cancel click arrives; the other tests
  // make do with 10 to 300.
  rebuild::testing::MakeSample(source, 30000);
  const std::string before = rebuild::testing::FileBytes(source);
  job_ = [this] { return job::JobThreadProc(&additions_); };
  // Configure is not used here because it types a destination. With Replace ticked the dialog
  // needs only the source, and the back-up path is set on OK.
  WhenModal<ConfigDialogWidget>([source](ConfigDialogWidget* dialog) {
    Control<QLineEdit>(dialog, IDC_SOURCE)->setText(QString::fromStdString(source));
    QTest::mouseClick(Control<QCheckBox>(dialog, IDC_REPLACE), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(dialog, IDOK), Qt::LeftButton);
  });
  Click(IDC_CONFIGURE);
  // Copied before Go, because the end of a job clears the global path.
  const std::string backup = settings::BackupPath;
  ASSERT_FALSE(backup.empty());
  Click(IDC_GO);
  // Cancel once the node stage reads nodes.
  ASSERT_TRUE(WaitFor([&] {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), "Rebuilding the leaf nodes") != lines.end();
  }));
  Click(IDC_CANCEL_JOB);
  ASSERT_TRUE(WaitFor([&] { return JobDone(); }, 30000));
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Result: cancelled."), lines.end())
      << ::testing::PrintToString(lines);
  // A comparison of all bytes, so a source that was rewritten or cut short would show up even
  // under its old name.
  EXPECT_EQ(rebuild::testing::FileBytes(source), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clients.$$$"));
}

TEST_F(MainWindowTest, CancelStopsALongJob) {
  job_ = [] {
    PostJobStart();
    channel::LogPrintf("Working\n");
    // ReportProgress returns 0 once Cancel has been requested, which is the only way out of this
    // loop. The short sleep keeps the job from flooding the queue with reports.
    for (int node = 1; channel::ReportProgress(node, 0) != 0; ++node) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    channel::LogPrintf("Transfer interrupted...");
    // The event stays set until it is reset, and one left set would cancel the next job at its
    // first report. The test checks at the end that it is clear.
    channel::CancelEvent.Reset();
    PostJobEnd();
    return 0u;
  };
  // Enables Go directly, since this job uses no files and needs no configuration.
  window_->view().SetEnabled(IDC_GO, true);
  Click(IDC_GO);
  ASSERT_TRUE(WaitFor([&] { return Button(IDC_CANCEL_JOB)->isEnabled(); }));
  // Escape and a close request do not end the program under a running job.
  QTest::keyClick(List(), Qt::Key_Escape);
  window_->close();
  EXPECT_TRUE(quit_codes_.empty());
  EXPECT_TRUE(window_->isVisible());

  Click(IDC_CANCEL_JOB);
  // Checked without waiting: the click handler itself turns Cancel off, before the job has had
  // time to react.
  EXPECT_FALSE(Button(IDC_CANCEL_JOB)->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return JobDone(); }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Working", "Transfer interrupted..."}));
  ExpectButtons({false, false, true, true});
  EXPECT_FALSE(channel::CancelEvent.IsSet());

  // The same key that was ignored during the job now quits, with exit code 0.
  QTest::keyClick(List(), Qt::Key_Escape);
  EXPECT_EQ(quit_codes_, std::vector<int>{0});
}

TEST_F(MainWindowTest, CopyKeysFromAnyControl) {
  for (const char* line : {"a", "x", "b", "y", "c"}) List()->addItem(line);
  List()->item(0)->setSelected(true);
  List()->item(2)->setSelected(true);
  List()->item(4)->setSelected(true);
  QClipboard* clipboard = QGuiApplication::clipboard();
  const struct {
    int focus;
    Qt::Key key;
  } kCases[] = {{IDC_LOG_LIST, Qt::Key_C}, {IDC_CONFIGURE, Qt::Key_C}, {IDCANCEL, Qt::Key_Insert}};
  for (const auto& c : kCases) {
    // A marker that shows whether this round wrote the clipboard; without it the text from the
    // round before would satisfy the check.
    clipboard->setText("before");
    QWidget* target = Control(window_.get(), c.focus);
    target->setFocus();
    QTest::keyClick(target, c.key, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "a\r\nb\r\nc\r\n") << c.focus;
  }
  List()->clearSelection();
  clipboard->setText("before");
  // With nothing selected the copy key must leave the clipboard as it was, not empty it.
  QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "before");
  EXPECT_TRUE(quit_codes_.empty());
}

TEST_F(MainWindowTest, PopupMenuCopiesOnRightClick) {
  for (const char* line : {"first", "second"}) List()->addItem(line);
  List()->item(1)->setSelected(true);
  QGuiApplication::clipboard()->setText("before");
  QStringList items;
  auto* timer = new QTimer(window_.get());
  // The right click opens the menu and blocks until it closes, so a timer works the menu from
  // inside its event loop. Each tick does nothing until the popup is active.
  QObject::connect(timer, &QTimer::timeout, [&items, timer] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    // Stopped before the key is sent, so that no further tick handles the menu a second time.
    timer->stop();
    for (QAction* action : menu->actions()) items << action->text();
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
  });
  timer->start(10);
  const QPoint inside = List()->viewport()->rect().center();
  QTest::mouseClick(List()->viewport(), Qt::RightButton, Qt::NoModifier, inside);
  // The menu has closed by now, because the click has returned, so items and the clipboard hold
  // their final values.
  EXPECT_EQ(items, QStringList{"&Copy"});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "second\r\n");
  EXPECT_FALSE(List()->item(0)->isSelected()) << "a right click keeps the selection";
}

// A job on 341-character paths in a window grown by the operator: the log
// list grows with the window, and the result block names the files whole, in
// the list and in rebuild.log.
TEST_F(MainWindowTest, LongPathsReadWholeInAGrownWindow) {
  fs::path folder = dir_;
  const std::string tail = "/rebuilt.dat";
  while (folder.string().size() + tail.size() + 61 < 341) folder /= std::string(60, 'f');
  // Fills the path up to exactly 341 characters. Each round of the loop adds 61, a slash and 60
  // letters. From a folder of 20 characters five rounds reach 325, and 341 - 325 - 12 - 1 leaves 3
  // letters, with 12 for the tail and 1 for the slash.
  folder /= std::string(341 - folder.string().size() - tail.size() - 1, 'g');
  fs::create_directories(folder);
  const std::string source = (folder / "clients.dat").string();
  const std::string destination = folder.string() + tail;
  ASSERT_EQ(destination.size(), 341u);
  rebuild::testing::MakeSample(source, 200);

  const QSize first = window_->size();
  const QRect list_first = List()->geometry();
  const QRect exit_first = Button(IDCANCEL)->geometry();
  const QRect go_first = Button(IDC_GO)->geometry();
  window_->resize(first + QSize(400, 150));
  ASSERT_TRUE(WaitFor([&] { return window_->size() == first + QSize(400, 150); }));
  // Adjusting only the right and bottom edges means that the list grows in place, while the
  // buttons below it keep their size and move.
  EXPECT_EQ(List()->geometry(), list_first.adjusted(0, 0, 400, 150));
  EXPECT_EQ(Button(IDCANCEL)->geometry(), exit_first.translated(400, 150));
  EXPECT_EQ(Button(IDC_GO)->geometry(), go_first.translated(0, 150));
  EXPECT_EQ(List()->textElideMode(), Qt::ElideNone);

  job_ = [this] { return job::JobThreadProc(&additions_); };
  settings::RebuildSettings.LogIt = 1;
  Configure(source, destination);
  Click(IDC_GO);
  ASSERT_TRUE(WaitFor(
      [&] {
        return JobDone() && !Lines().empty() &&
               Lines().back().find("log file") != std::string::npos;
      },
      30000));
  // Each entry stays below the block size, so a longer line is spread over several entries.
  // JoinLogEntries puts them together again before the whole path is looked for.
  for (const std::string& entry : Lines()) EXPECT_LT(entry.size(), channel::kLineBlockSize);
  // Read only after the closing line has appeared in the list, when the job's output is complete
  // on disk.
  std::ifstream log_file(dir_ / "rebuild.log");
  std::vector<std::string> logged;
  for (std::string line; std::getline(log_file, line);) logged.push_back(line);
  for (const auto& lines : {channel::JoinLogEntries(Lines()), channel::JoinLogEntries(logged)}) {
    const auto result = std::find(lines.begin(), lines.end(), "Result: done.");
    ASSERT_NE(result, lines.end());
    ASSERT_LT(result + 1, lines.end());
    EXPECT_TRUE(result[1].starts_with("Result file (")) << result[1];
    EXPECT_TRUE(result[1].ends_with("): " + destination)) << result[1];
  }
}

TEST_F(MainWindowTest, LogListKeepsNewest600LinesAndStaysResponsive) {
  job_ = [] {
    PostJobStart();
    for (int i = 0; i < 10000; ++i) channel::LogPrintf("line %d\n", i);
    PostJobEnd();
    return 0u;
  };
  window_->view().SetEnabled(IDC_GO, true);
  QElapsedTimer clock;
  qint64 last_tick = 0;
  qint64 longest_gap = 0;
  QTimer ticker;
  // Measures the longest pause between two ticks. The timer runs on the GUI thread, so a long
  // drain of the queue delays its ticks and shows up as a gap.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_gap = std::max(longest_gap, clock.elapsed() - last_tick);
    last_tick = clock.elapsed();
  });
  // Started before the ticker, because the first gap is counted from zero.
  clock.start();
  ticker.start(5);
  Click(IDC_GO);
  ASSERT_TRUE(WaitFor([&] { return JobDone(); }, 30000));
  ticker.stop();
  ASSERT_EQ(List()->count(), channel::kLogListMaxLines);
  // Of 10000 lines numbered from 0, the newest 600 remain: 10000 - 600 = 9400 is the oldest one
  // kept, at index 0, and 9999 is at index 599.
  EXPECT_EQ(List()->item(0)->text(), "line 9400");
  EXPECT_EQ(List()->item(599)->text(), "line 9999");
  QScrollBar* bar = List()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum()) << "the newest line is in view";
  EXPECT_LT(longest_gap, 500) << "the window stopped serving events for " << longest_gap << " ms";
}

}  // namespace
}  // namespace zem::app::qt
