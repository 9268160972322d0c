// Test support for every test binary: a fresh temporary folder (TestFolder,
// and FolderTest for a fixture that wants one), an in-memory window
// (FakeView), message boxes that record what they show, and small file
// helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/control_view.h"
#include "platform/os/message_box.h"

namespace zem::os::testing {

// A fresh folder under `parent` (the system's temporary folder by default),
// removed with everything in it, read-only subfolders included. path() is
// empty, and the test has failed, when the folder could not be made.
class TestFolder {
 public:
  explicit TestFolder(const std::string& parent = std::filesystem::temp_directory_path().string()) {
    std::string pattern = parent + "/zem_test_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "cannot make a temporary folder in " << parent;
    }
  }
  ~TestFolder() {
    namespace fs = std::filesystem;
    if (path_.empty()) return;
    std::error_code ignored;
    // Folders are made writable before they are entered; links are not followed.
    const auto writable = [&ignored](const fs::path& folder) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    writable(path_);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->symlink_status(ignored).type() == fs::file_type::directory) writable(it->path());
    }
    fs::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test with a fresh temporary folder.
class FolderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.File(name); }

  TestFolder folder_;
  const std::filesystem::path dir_{folder_.path()};
};

// An in-memory window for the behaviour code: the state of every control by
// id (enabled unless disabled, unchecked unless checked), its list lines and
// selections, its title, and the changes made to it in order. Base is
// ControlView or an interface derived from it.
template <typename Base>
class FakeView : public Base {
 public:
  std::string GetText(int id) const override { return Find(texts_, id, std::string()); }
  void SetText(int id, const std::string& text) override {
    texts_[id] = text;
    Record("text", id, text);
  }
  bool IsEnabled(int id) const override { return Find(enabled_, id, true); }
  void SetEnabled(int id, bool enabled) override {
    enabled_[id] = enabled;
    Record(enabled ? "enable" : "disable", id, "");
  }
  bool IsChecked(int id) const override { return Find(checked_, id, false); }
  void SetChecked(int id, bool checked) override { checked_[id] = checked; }
  int ListCount(int id) const override { return static_cast<int>(Lines(id).size()); }
  int ListAdd(int id, const std::string& line) override {
    lists_[id].push_back(line);
    Record("add", id, line);
    return static_cast<int>(lists_[id].size()) - 1;
  }
  void ListDelete(int id, int index) override {
    auto& lines = lists_[id];
    if (index >= 0 && index < static_cast<int>(lines.size())) lines.erase(lines.begin() + index);
    Record("delete", id, std::to_string(index));
  }
  void ListSetTopIndex(int id, int index) override { Record("top", id, std::to_string(index)); }
  std::string ListLine(int id, int index) const override { return Lines(id).at(index); }
  bool ListIsSelected(int id, int index) const override {
    auto it = selected_.find(id);
    return it != selected_.end() && it->second.count(index) != 0;
  }
  void ListClear(int id) override {
    lists_[id].clear();
    selected_.erase(id);
  }
  void SetWindowTitle(const std::string& title) override { title_ = title; }

  std::vector<std::string> Lines(int id) const { return Find(lists_, id, {}); }
  // Selects the lines `indices` of list `id`, as the operator would.
  void Select(int id, std::set<int> indices) { selected_[id] = std::move(indices); }
  const std::string& title() const { return title_; }

  // Every change of text, enabled state and list, in order, as "what id argument".
  const std::vector<std::string>& ops() const { return ops_; }
  void ClearOps() { ops_.clear(); }

 private:
  template <typename T>
  static T Find(const std::map<int, T>& map, int id, T fallback) {
    auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
  }
  void Record(const char* what, int id, const std::string& argument) {
    ops_.push_back(std::string(what) + " " + std::to_string(id) + " " + argument);
  }

  std::map<int, std::string> texts_;
  std::map<int, bool> enabled_;
  std::map<int, bool> checked_;
  std::map<int, std::vector<std::string>> lists_;
  std::map<int, std::set<int>> selected_;
  std::string title_;
  std::vector<std::string> ops_;
};

using FakeControlView = FakeView<ControlView>;

struct ShownBox {
  std::string text;
  std::string caption;
  MessageButtons buttons;
  MessageIcon icon;
};

// Records every box and answers with `answer` (kOk for OK boxes).
class RecordingBoxes : public MessageBoxes {
 public:
  MessageAnswer Show(const std::string& text, const std::string& caption, MessageButtons buttons,
                     MessageIcon icon) override {
    shown.push_back({text, caption, buttons, icon});
    return buttons == MessageButtons::kOk ? MessageAnswer::kOk : answer;
  }
  std::vector<ShownBox> shown;
  MessageAnswer answer = MessageAnswer::kNo;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file ("" when it cannot be read).
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes `folder` read-only. Returns false when that does not keep this process
// from creating files there (as for root), so the caller can skip the case.
inline bool MakeReadOnly(const std::string& folder) {
  ::chmod(folder.c_str(), 0555);
  std::string probe = folder + "/probe";
  int fd = ::creat(probe.c_str(), 0644);
  if (fd < 0) return true;
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

}  // namespace zem::os::testing
