// The scale of a running job for the main window: the node stage's
// percentage and time left, shown after the window's title while the stage
// runs. The status area's labels and counters stay as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zem::app {

// Nodes in a file of `file_size` bytes: what follows the header region, in
// whole nodes; 0 for a file no larger than its header region.
std::int64_t NodeCountOfSize(std::int64_t file_size);

// "42%", and once a rate is known, ", 3 min 05 s left", for `done` of `total`
// after `elapsed` seconds. Empty when `total` is not positive.
std::string ProgressText(std::int64_t done, std::int64_t total, double elapsed);

class JobProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // At Go!: `title` is the window's title, which the progress follows;
  // `node_count` the nodes of the source, 0 when the stage's scale is
  // unknown (the stage then shows none).
  void Start(std::string title, std::int64_t node_count);

  // Follows one command of the job as the window applies it. Returns the
  // title to show when it changes, nothing otherwise.
  std::optional<std::string> OnCommand(int id, std::intptr_t value, Clock::time_point now);

 private:
  std::optional<std::string> Show(std::string title);

  std::string base_title_;
  std::string shown_title_;
  std::int64_t node_count_ = 0;
  bool in_node_stage_ = false;
  Clock::time_point stage_start_;
};

}  // namespace zem::app
