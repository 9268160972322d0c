// The main window's controls, for a terminal: log lines go to a stream as they
// arrive, the status area becomes a progress line on another stream (only
// when that is a terminal). What the job did is read from its outcome, never
// from the log's texts; which stage runs and how far it got are read from the
// posted commands (HandleCommand), never from the labels' texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "platform/os/control_view.h"

namespace zem::zemdb {

class TerminalView : public os::ControlView {
 public:
  // `progress` may be null (no progress line). `node_count` is the source's
  // node count, for the node stage's percentage and time left.
  TerminalView(std::ostream& log, std::ostream* progress, int64_t node_count);

  std::string GetText(int id) const override;
  void SetText(int id, const std::string& text) override;
  bool IsEnabled(int id) const override;
  void SetEnabled(int id, bool enabled) override;
  bool IsChecked(int) const override { return false; }
  void SetChecked(int, bool) override {}
  int ListCount(int id) const override;
  int ListAdd(int id, const std::string& line) override;
  void ListDelete(int id, int index) override;
  void ListSetTopIndex(int, int) override {}
  std::string ListLine(int, int) const override { return std::string(); }
  bool ListIsSelected(int, int) const override { return false; }
  void ListClear(int) override { list_count_ = 0; }
  void SetWindowTitle(const std::string&) override {}

  // Applies a command posted to the main window (channel::HandleProgressCommand),
  // keeping what the progress line needs from its id and value: whether the
  // node stage runs and the first counter. The commands must come here, not
  // to HandleProgressCommand directly, for the node stage's extra figures.
  void HandleCommand(int id, std::intptr_t value);

  // Clears the progress line before the summary.
  void EndProgress();
  // Rewrites every log line before it is printed; empty: printed as posted.
  void set_reword(std::function<std::string(const std::string&)> reword) {
    reword_ = std::move(reword);
  }

 private:
  void DrawProgress();

  std::ostream& log_;
  std::ostream* progress_;
  int64_t node_count_;
  std::map<int, std::string> texts_;
  std::map<int, bool> enabled_;
  int list_count_ = 0;
  bool progress_shown_ = false;
  std::chrono::steady_clock::time_point node_stage_start_;
  bool in_node_stage_ = false;
  int32_t counter1_ = 0;  // the first counter's value, 0 while it is empty
  std::function<std::string(const std::string&)> reword_;
};

}  // namespace zem::zemdb
