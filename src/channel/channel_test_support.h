// Test support for the channel: a fixture that owns the process-wide channel
// state (queue, CancelEvent, LogFile, the allocation hook), an in-memory main
// window that records what is done to it, and a temporary folder with a real
// rebuild.log in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_handlers.h"
#include "platform/os/heap.h"
#include "platform/os/os_test_support.h"

namespace zem::channel::testing {

using os::testing::FakeControlView;

// Puts the channel's process-wide state back as it is at program start: an
// empty main window queue without notifier, CancelEvent clear, no LogFile
// (an open one is closed), no allocation failure planned. The channel's part
// of settings::testing::ResetGlobals, for the tests below the settings.
inline void ResetChannelGlobals() {
  MainWindowQueue().SetNotifier({});
  DiscardPostedItems(MainWindowQueue());
  if (std::FILE* file = LogFile.exchange(nullptr)) std::fclose(file);
  CancelEvent.Reset();
  os::MemAllocFailAt(0);
}

// Applies queued items until nothing is left, including what the handlers post.
inline void DrainAll(os::ControlView& view) {
  while (DrainPostedItems(view, MainWindowQueue()) > 0) {
  }
}

class ChannelTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    ResetChannelGlobals();
    blocks_before_ = os::MemAllocOutstanding();
  }

  void TearDown() override {
    ResetChannelGlobals();
    EXPECT_EQ(os::MemAllocOutstanding(), blocks_before_) << "line blocks leaked";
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
  std::filesystem::path log_path_ = dir_ / "rebuild.log";
  long blocks_before_ = 0;
};

}  // namespace zem::channel::testing
