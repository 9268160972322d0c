#include "app/merge_proc.h"

#include <cstdio>

#include "app/job_log_file.h"
#include "app/window_messages.h"
#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "job/salvage_report.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_names.h"
#include "platform/site/location.h"
#include "resources/resource_ids.h"
#include "resources/resources.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::app {

std::string SelectedLinesText(const os::ControlView& view, int id) {
  std::string text;
  const int count = view.ListCount(id);
  for (int index = 0; index < count; ++index) {
    if (!view.ListIsSelected(id, index)) continue;
    text += view.ListLine(id, index);
    text += "\r\n";
  }
  return text;
}

std::string DefaultLogFilePath() {
  std::string path = site::ExecutableDir();
  os::NameAppendFile(path, "rebuild.log");
  return path;
}

namespace {

using channel::LogFile;

void InitMainWindow(MainWindow& window) {
  window.view->SetEnabled(res::IDC_CANCEL_JOB, false);
  window.view->SetEnabled(res::IDC_GO, false);
  channel::HandleProgressCommand(*window.view, channel::CMD_CLEAR_STATUS, 0);
}

void CopySelection(MainWindow& window) {
  const std::string text = SelectedLinesText(*window.view, res::IDC_LOG_LIST);
  if (text.empty()) return;  // nothing selected: the clipboard keeps its content
  window.host->SetClipboardText(text);
}

// The stages the job will run and their scales. The node stage reads the
// source's nodes in order, except a compact, which follows the leaf chain.
void StartProgress(MainWindow& window) {
  const JobPlan plan = job::ScaleOf(job::RequestFromSettings(job::JobAdditions{}));
  window.pending_counter1.reset();
  window.progress.Start(window.view->WindowTitle(), plan, window.now());
}

void StartJob(MainWindow& window) {
  if (window.job_running) return;  // a second Go! before the job took the buttons
  window.view->ListClear(res::IDC_LOG_LIST);
  if (settings::RebuildSettings.LogIt != 0 && LogFile.load() == nullptr) {
    // No link in the shared folder is followed; a refusal is logged and the job runs without it.
    if (std::FILE* file = OpenJobLogFile(window.host->LogFilePath())) LogFile = file;
  }
  // A job that leaves anything behind writes its salvage report beside rebuild.log.
  std::string log_folder = window.host->LogFilePath();
  os::NameStripFile(log_folder);
  const job::JobAdditions additions{job::SalvageReportRequest{"", log_folder, ""},
                                    window.schema_from};
  // A cancel signalled while no job ran (a late click on Cancel, an earlier
  // job's own stop) belongs to no job: the new one starts without it.
  channel::CancelEvent.Reset();
  StartProgress(window);
  window.job_running = window.host->StartJob(additions);
}

void CancelJob(MainWindow& window) {
  window.view->SetEnabled(res::IDC_CANCEL_JOB, false);
  channel::CancelEvent.Set();
}

void Configure(MainWindow& window) {
  // The dialog writes the job paths and settings that a running job reads.
  if (window.job_running) return;
  // A cancelled dialog has emptied the job paths, so Go! has nothing to run.
  const bool confirmed = window.host->RunConfigDialog() == res::IDOK;
  window.view->SetEnabled(res::IDC_GO, confirmed);
  // The next step after OK is Go!: Enter starts the job.
  if (confirmed) window.view->SetFocus(res::IDC_GO);
}

void Exit(MainWindow& window) {
  if (window.job_running) return;  // the program never ends under a running job
  window.host->Quit(0);
}

void ShowPopupMenu(MainWindow& window, std::intptr_t parameter) {
  if (static_cast<unsigned>((parameter >> 16) & 0xFFFF) != kMouseRightButtonDown) return;
  const Point cursor = window.host->CursorPosition();
  const Rect list = window.host->ControlRect(res::IDC_LOG_LIST);
  const bool inside = list.left < cursor.x && cursor.x < list.right && list.top < cursor.y &&
                      cursor.y < list.bottom;
  if (!inside) return;
  if (SelectedLinesText(*window.view, res::IDC_LOG_LIST).empty()) return;
  const res::MenuTemplate* menu = res::FindMenu(res::IDR_POPUP_MENU);
  if (menu == nullptr || menu->popups.empty()) return;
  const int chosen = window.host->TrackPopupMenu(menu->popups.front(), cursor);
  if (chosen != 0) MergeProc(&window, kMsgCommand, MakeCommand(chosen), 0);
}

void FollowProgress(MainWindow& window, int id, std::intptr_t value) {
  if (std::optional<std::string> title = window.progress.OnCommand(id, value, window.now())) {
    window.view->SetWindowTitle(*title);
  }
}

// A command of the job: the counters change in pairs, then the progress
// after the title follows.
void ApplyJobCommand(MainWindow& window, int id, std::intptr_t value) {
  if (id == channel::CMD_SET_COUNTER1) {
    window.pending_counter1 = value;
    return;
  }
  if (window.pending_counter1) {
    const std::intptr_t first = *window.pending_counter1;
    window.pending_counter1.reset();
    channel::HandleProgressCommand(*window.view, channel::CMD_SET_COUNTER1, first);
    FollowProgress(window, channel::CMD_SET_COUNTER1, first);
  }
  channel::HandleProgressCommand(*window.view, id, value);
  FollowProgress(window, id, value);
}

void HandleCommand(MainWindow& window, std::uintptr_t command, std::intptr_t parameter) {
  const int id = CommandId(command);
  if (id == res::IDM_COPY || id == res::IDM_COPY_ALT) {
    CopySelection(window);
    return;
  }
  // Everything else acts only as a click or a posted command (notification 0).
  if (CommandNotification(command) != kNotifyClicked) return;
  switch (id) {
    case res::IDC_GO:
      StartJob(window);
      break;
    case res::IDC_CANCEL_JOB:
      CancelJob(window);
      break;
    case res::IDC_CONFIGURE:
      Configure(window);
      break;
    case res::IDCANCEL:
      Exit(window);
      break;
    case kCmdJobFinished:
      ApplyJobCommand(window, id, parameter);
      window.job_running = false;
      break;
    default:
      ApplyJobCommand(window, id, parameter);
      break;
  }
}

}  // namespace
}  // namespace zem::app

extern "C" std::intptr_t MergeProc(zem::app::MainWindow* window, unsigned message,
                                   std::uintptr_t command, std::intptr_t parameter) {
  using namespace zem::app;
  switch (message) {
    case kMsgInitDialog:
      InitMainWindow(*window);
      return kResultTrue;
    case kMsgCommand:
      HandleCommand(*window, command, parameter);
      break;
    case kMsgMouseActivate:
      ShowPopupMenu(*window, parameter);
      break;
    case kMsgDestroy:
      window->host->Quit(0);
      break;
    default:
      break;
  }
  return kResultFalse;
}
