// Behaviour of the main window: the buttons, the copy of log lines, the
// pop-up menu and the progress commands that the job posts. The toolkit
// forwards its events to MergeProc as messages (window_messages.h) and
// implements the controls (DialogView) and the services (MainWindowHost).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/dialog_view.h"
#include "app/job_progress.h"
#include "job/job_request.h"
#include "resources/dialog_template.h"

namespace zem::app {

struct Point {
  int x = 0;
  int y = 0;
};

// A rectangle in screen coordinates; right and bottom are just outside.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// What the main window needs from the platform besides its controls.
class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  // Starts a job on a new worker thread at below-normal priority, with
  // `additions` (its salvage report, its sibling file). The thread posts
  // kCmdJobFinished when the job has returned. False when no thread could be
  // started.
  virtual bool StartJob(const job::JobAdditions& additions) = 0;
  // Runs the configuration dialog modally; returns 1 after OK, 2 after Cancel.
  virtual int RunConfigDialog() = 0;
  // Ends the message loop with `exit_code`.
  virtual void Quit(int exit_code) = 0;
  // Mouse cursor and the screen rectangle of the control `id`.
  virtual Point CursorPosition() const = 0;
  virtual Rect ControlRect(int id) const = 0;
  // Shows `menu` at `at` and returns the command chosen, or 0 for none.
  virtual int TrackPopupMenu(const res::PopupMenu& menu, Point at) = 0;
  // Replaces the clipboard's content with `text`; false when it refused.
  virtual bool SetClipboardText(const std::string& text) = 0;
  // Full path of rebuild.log.
  virtual std::string LogFilePath() const = 0;
};

// The main window as MergeProc sees it.
struct MainWindow {
  DialogView* view = nullptr;
  MainWindowHost* host = nullptr;
  // The file the configuration dialog chose for lost table descriptions; the
  // next job takes it.
  std::string schema_from{};
  // From a successful StartJob until kCmdJobFinished: Go! starts nothing,
  // Configure... opens no dialog and Exit (Escape, a close request) is ignored.
  bool job_running = false;
  // The job's percentage and time left after the title.
  JobProgress progress{};
  // A first counter waits here for its second, so that both change together
  // (a repaint between them would show a difference that is not there).
  std::optional<std::intptr_t> pending_counter1{};
  // The clock of the progress; replaced in tests.
  JobProgress::Clock::time_point (*now)() = &JobProgress::Clock::now;
};

// The selected lines of the list `id`, top to bottom, each followed by
// "\r\n"; empty when nothing is selected.
std::string SelectedLinesText(const os::ControlView& view, int id);

// rebuild.log in the executable's folder.
std::string DefaultLogFilePath();

}  // namespace zem::app

// The main window's procedure. Returns kResultTrue for kMsgInitDialog and
// kResultFalse for everything else.
extern "C" std::intptr_t MergeProc(zem::app::MainWindow* window, unsigned message,
                                   std::uintptr_t command, std::intptr_t parameter);
