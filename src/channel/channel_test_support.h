// Test support for the channel: an in-memory main window that records what is
// done to it, and a fixture that owns the process-wide channel state (queue,
// CancelEvent, LogFile, the allocation hook) and a real temporary rebuild.log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_handlers.h"
#include "platform/btree/mem.h"
#include "platform/os/control_view.h"

namespace zem::channel::testing {

class FakeControlView : public os::ControlView {
 public:
  std::string GetText(int id) const override {
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
  }
  void SetText(int id, const std::string& text) override {
    texts_[id] = text;
    Record("text", id, text);
  }
  bool IsEnabled(int id) const override {
    auto it = enabled_.find(id);
    return it == enabled_.end() || it->second;
  }
  void SetEnabled(int id, bool enabled) override {
    enabled_[id] = enabled;
    Record(enabled ? "enable" : "disable", id, "");
  }
  bool IsChecked(int id) const override {
    auto it = checked_.find(id);
    return it != checked_.end() && it->second;
  }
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
  bool ListIsSelected(int, int) const override { return false; }
  void ListClear(int id) override { lists_[id].clear(); }
  void SetWindowTitle(const std::string& title) override { title_ = title; }

  std::vector<std::string> Lines(int id) const {
    auto it = lists_.find(id);
    return it == lists_.end() ? std::vector<std::string>() : it->second;
  }

  // Every change made to the view, in order, as "what id argument".
  const std::vector<std::string>& ops() const { return ops_; }
  void ClearOps() { ops_.clear(); }

 private:
  void Record(const char* what, int id, const std::string& argument) {
    ops_.push_back(std::string(what) + " " + std::to_string(id) + " " + argument);
  }

  std::map<int, std::string> texts_;
  std::map<int, bool> enabled_;
  std::map<int, bool> checked_;
  std::map<int, std::vector<std::string>> lists_;
  std::string title_;
  std::vector<std::string> ops_;
};

// Applies queued items until nothing is left, including what the handlers post.
inline void DrainAll(os::ControlView& view) {
  while (DrainPostedItems(view, MainWindowQueue()) > 0) {
  }
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiscardPostedItems(MainWindowQueue());
    CancelEvent.Reset();
    btree::MemAllocFailAt(0);
    blocks_before_ = btree::MemAllocOutstanding();
    char pattern[] = "/tmp/zem_job_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_path_ = dir_ / "rebuild.log";
  }

  void TearDown() override {
    MainWindowQueue().SetNotifier({});
    DiscardPostedItems(MainWindowQueue());
    if (std::FILE* file = LogFile.exchange(nullptr)) std::fclose(file);
    CancelEvent.Reset();
    btree::MemAllocFailAt(0);
    EXPECT_EQ(btree::MemAllocOutstanding(), blocks_before_) << "line blocks leaked";
    std::filesystem::remove_all(dir_);
  }

  // Opens rebuild.log the way Go! does.
  void OpenLog() {
    LogFile = std::fopen(log_path_.c_str(), "a");
    ASSERT_NE(LogFile.load(), nullptr);
  }

  // Contents of rebuild.log as written so far (flushes an open stream).
  std::string ReadLog() {
    if (std::FILE* file = LogFile.load()) std::fflush(file);
    std::ifstream in(log_path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  FakeControlView view_;
  std::filesystem::path dir_;
  std::filesystem::path log_path_;
  long blocks_before_ = 0;
};

}  // namespace zem::channel::testing
