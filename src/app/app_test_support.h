// In-memory windows and services for the headless tests of the window
// behaviour.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config_proc.h"
#include "app/dialog_view.h"
#include "app/file_dialogs.h"
#include "app/merge_proc.h"
#include "platform/os/os_test_support.h"

namespace zem::app::testing {

// The in-memory window (os::testing::FakeView) with what dialogs add.
class FakeDialogView : public os::testing::FakeView<DialogView> {
 public:
  void SetVisible(int id, bool visible) override { visible_[id] = visible; }
  bool IsVisible(int id) const override {
    // An id that was never passed to SetVisible counts as visible, so a control reads as hidden
    // only after an explicit SetVisible(id, false).
    auto it = visible_.find(id);
    return it == visible_.end() || it->second;
  }
  void SetFocus(int id) override { focus_ = id; }
  std::string WindowTitle() const override { return title(); }

  int focus() const { return focus_; }  // 0: never set

 private:
  std::map<int, bool> visible_;
  int focus_ = 0;
};

using os::testing::RecordingBoxes;
using os::testing::ShownBox;

// Records each request and returns `result`.
class ScriptedFileDialogs : public FileDialogs {
 public:
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override {
    requests.push_back(request);
    // The result stays in place after a call and answers further requests until the test changes
    // it. Without a value, as at the start, it stands for a cancelled dialog.
    return result;
  }
  std::vector<OpenFileRequest> requests;
  std::optional<std::string> result;
};

// Records or counts what the window asks for and answers from fields that the test sets
// beforehand; no job, dialog or menu is really run.
class FakeMainHost : public MainWindowHost {
 public:
  bool StartJob(const job::JobAdditions& additions) override {
    // The attempt is counted and its additions are kept even when thread_starts is false, so a
    // test of a failed start can still see what was asked for.
    ++jobs_started;
    last_additions = additions;
    return thread_starts;
  }
  int RunConfigDialog() override {
    ++dialogs_run;
    return dialog_result;
  }
  void Quit(int exit_code) override { quit_codes.push_back(exit_code); }
  Point CursorPosition() const override { return cursor; }
  // The id is ignored: all controls share one rectangle.
  Rect ControlRect(int) const override { return list_rect; }
  int TrackPopupMenu(const res::PopupMenu& menu, Point at) override {
    ++menus_shown;
    menu_at = at;
    // Cleared first, so that menu_items holds the texts of the latest menu alone while menus_shown
    // goes on counting.
    menu_items.clear();
    for (const res::MenuItem& item : menu.items) menu_items.push_back(item.text);
    return menu_choice;
  }
  bool SetClipboardText(const std::string& text) override {
    clipboard = text;
    ++clipboard_writes;
    return true;
  }
  std::string LogFilePath() const override { return log_path; }

  int jobs_started = 0;
  job::JobAdditions last_additions;  // of the last StartJob
  bool thread_starts = true;
  int dialogs_run = 0;
  // 1 is the result the configuration dialog ends with after OK.
  int dialog_result = 1;
  std::vector<int> quit_codes;
  Point cursor;
  Rect list_rect{100, 100, 400, 300};
  int menus_shown = 0;
  Point menu_at;
  std::vector<std::string> menu_items;
  int menu_choice = 0;
  // Starts non-empty, so that writing an empty text can be told from not writing.
  std::string clipboard = "untouched";
  int clipboard_writes = 0;
  std::string log_path;
};

}  // namespace zem::app::testing
