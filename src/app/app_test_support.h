// In-memory windows and services for the headless tests of the window
// behaviour.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config_proc.h"
#include "app/dialog_view.h"
#include "app/file_dialogs.h"
#include "app/merge_proc.h"
#include "platform/os/message_box.h"

namespace zem::app::testing {

class MemoryDialogView : public DialogView {
 public:
  std::string GetText(int id) const override { return Find(texts_, id, std::string()); }
  void SetText(int id, const std::string& text) override { texts_[id] = text; }
  bool IsEnabled(int id) const override { return Find(enabled_, id, true); }
  void SetEnabled(int id, bool enabled) override { enabled_[id] = enabled; }
  bool IsChecked(int id) const override { return Find(checked_, id, false); }
  void SetChecked(int id, bool checked) override { checked_[id] = checked; }
  int ListCount(int id) const override { return static_cast<int>(Lines(id).size()); }
  int ListAdd(int id, const std::string& line) override {
    lists_[id].push_back(line);
    return static_cast<int>(lists_[id].size()) - 1;
  }
  void ListDelete(int id, int index) override {
    auto& lines = lists_[id];
    if (index >= 0 && index < static_cast<int>(lines.size())) lines.erase(lines.begin() + index);
  }
  void ListSetTopIndex(int, int) override {}
  std::string ListLine(int id, int index) const override { return Lines(id).at(index); }
  bool ListIsSelected(int id, int index) const override {
    auto it = selected_.find(id);
    return it != selected_.end() && it->second.count(index) != 0;
  }
  void ListClear(int id) override {
    lists_[id].clear();
    selected_[id].clear();
  }
  void SetWindowTitle(const std::string& title) override { title_ = title; }
  void SetVisible(int id, bool visible) override { visible_[id] = visible; }
  bool IsVisible(int id) const override { return Find(visible_, id, true); }
  void SetFocus(int id) override { focus_ = id; }
  std::string WindowTitle() const override { return title_; }

  std::vector<std::string> Lines(int id) const { return Find(lists_, id, {}); }
  void Select(int id, std::set<int> indices) { selected_[id] = std::move(indices); }
  const std::string& title() const { return title_; }
  int focus() const { return focus_; }  // 0: never set

 private:
  template <typename T>
  static T Find(const std::map<int, T>& map, int id, T fallback) {
    auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
  }

  std::map<int, std::string> texts_;
  std::map<int, bool> enabled_;
  std::map<int, bool> checked_;
  std::map<int, bool> visible_;
  std::map<int, std::vector<std::string>> lists_;
  std::map<int, std::set<int>> selected_;
  std::string title_;
  int focus_ = 0;
};

struct ShownBox {
  std::string text;
  std::string caption;
  os::MessageButtons buttons;
  os::MessageIcon icon;
};

// Records every box and answers with `answer` (kOk for OK boxes).
class RecordingBoxes : public os::MessageBoxes {
 public:
  os::MessageAnswer Show(const std::string& text, const std::string& caption,
                         os::MessageButtons buttons, os::MessageIcon icon) override {
    shown.push_back({text, caption, buttons, icon});
    return buttons == os::MessageButtons::kOk ? os::MessageAnswer::kOk : answer;
  }
  std::vector<ShownBox> shown;
  os::MessageAnswer answer = os::MessageAnswer::kNo;
};

// Records each request and returns `result`.
class ScriptedFileDialogs : public FileDialogs {
 public:
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override {
    requests.push_back(request);
    return result;
  }
  std::vector<OpenFileRequest> requests;
  std::optional<std::string> result;
};

class FakeMainHost : public MainWindowHost {
 public:
  bool StartJob() override {
    ++jobs_started;
    return thread_starts;
  }
  int RunConfigDialog() override {
    ++dialogs_run;
    return dialog_result;
  }
  void Quit(int exit_code) override { quit_codes.push_back(exit_code); }
  Point CursorPosition() const override { return cursor; }
  Rect ControlRect(int) const override { return list_rect; }
  int TrackPopupMenu(const res::PopupMenu& menu, Point at) override {
    ++menus_shown;
    menu_at = at;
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
  bool thread_starts = true;
  int dialogs_run = 0;
  int dialog_result = 1;
  std::vector<int> quit_codes;
  Point cursor;
  Rect list_rect{100, 100, 400, 300};
  int menus_shown = 0;
  Point menu_at;
  std::vector<std::string> menu_items;
  int menu_choice = 0;
  std::string clipboard = "untouched";
  int clipboard_writes = 0;
  std::string log_path;
};

}  // namespace zem::app::testing
