/*
 * Turns the node numbers of a running job into a percentage and a time left behind the window's
 * title. Start sets the base title and the scale, and CMD_NODE_PHASE starts the clock. First
 * counters then give new texts until a later phase, a clear or the job's end brings the base title
 * back.
 */
#include "app/job_progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/window_messages.h"
#include "channel/progress_commands.h"
#include "platform/btree/file_format.h"

namespace zem::app {

std::int64_t NodeCountOfSize(std::int64_t file_size) {
  if (file_size <= 0) return 0;
  return static_cast<std::int64_t>(btree::NodesInFileOfSize(static_cast<std::uint64_t>(file_size)));
}

namespace {

std::string TimeLeftText(double seconds) {
  // Rounded before the unit is chosen: 59.6 becomes 60 and reads "1 min 00 s left".
  const long whole = static_cast<long>(seconds + 0.5);
  char text[48];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%ld s left", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%ld min %02ld s left", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld h %02ld min left", whole / 3600, whole / 60 % 60);
  }
  return text;
}

}  // namespace

std::string ProgressText(std::int64_t done, std::int64_t total, double elapsed) {
  if (total <= 0) return "";
  done = std::clamp<std::int64_t>(done, 0, total);
  char text[16];
  // Integer division rounds down, so 100% appears only once `done` reaches `total`.
  std::snprintf(text, sizeof text, "%d%%", static_cast<int>(100 * done / total));
  std::string out = text;
  // The rate needs some work done and some time gone to mean anything.
  if (done > 0 && elapsed >= 1.0) {
    // Assumes the average rate so far: 250 of 1000 in 10 s leaves 10 * 750 / 250 = 30 s.
    out += ", " +
           TimeLeftText(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
  }
  return out;
}

void JobProgress::Start(std::string title, std::int64_t node_count) {
  base_title_ = std::move(title);
  shown_title_ = base_title_;
  node_count_ = node_count;
  in_node_stage_ = false;
}

std::optional<std::string> JobProgress::Show(std::string title) {
  // Many nodes share one percentage and time; nothing is returned until the text differs.
  if (title == shown_title_) return std::nullopt;
  shown_title_ = std::move(title);
  return shown_title_;
}

std::optional<std::string> JobProgress::OnCommand(int id, std::intptr_t value,
                                                  Clock::time_point now) {
  switch (id) {
    case channel::CMD_NODE_PHASE:
      in_node_stage_ = node_count_ > 0;
      stage_start_ = now;
      return std::nullopt;
    case channel::CMD_SET_COUNTER1: {
      // In the node stage the first counter is the number of the node read.
      if (!in_node_stage_) return std::nullopt;
      const double elapsed = std::chrono::duration<double>(now - stage_start_).count();
      return Show(base_title_ + " - " + ProgressText(value, node_count_, elapsed));
    }
    case channel::CMD_SCHEMA_PHASE:
    case channel::CMD_RECORD_PHASE:
    case channel::CMD_CLEAR_STATUS:
    case kCmdJobFinished:
      // Later stages post the same counter with another meaning, so it must stop counting as a
      // node number here.
      in_node_stage_ = false;
      return Show(base_title_);
    default:
      return std::nullopt;
  }
}

}  // namespace zem::app
