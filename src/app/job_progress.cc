#include "app/job_progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/window_messages.h"
#include "channel/progress_commands.h"

namespace zem::app {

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

namespace {

// Where each step of finishing the new file begins, in thousandths of the
// finishing: writing the index, saving to disk, checking, putting in place.
constexpr std::int64_t kFinishStepStart[] = {0, 0, 400, 600, 950};

}  // namespace

void JobProgress::Start(std::string title, const JobPlan& plan, Clock::time_point now) {
  base_title_ = std::move(title);
  shown_title_ = base_title_;
  plan_ = plan;
  stage_ = Stage::kNone;
  records_expected_ = 0;
  shown_permille_ = 0;
  start_ = now;
}

// Measured shares of a rebuild: the node stage about 45%, the transfer of
// the records 35%, finishing the new file (index, disk, check) the rest.
std::int64_t JobProgress::StageSpan(Stage stage) const {
  const std::int64_t nodes = plan_.node_stage ? (plan_.transfer ? 450 : 950) : 0;
  const std::int64_t transfer = plan_.transfer ? (plan_.node_stage ? 350 : 600) : 0;
  switch (stage) {
    case Stage::kNodes:
      return nodes;
    case Stage::kTransfer:
      return transfer;
    case Stage::kFinish:
      return 1000 - nodes - transfer;
    default:
      return 0;
  }
}

std::int64_t JobProgress::StageStart(Stage stage) const {
  switch (stage) {
    case Stage::kTransfer:
      return StageSpan(Stage::kNodes);
    case Stage::kFinish:
      return StageSpan(Stage::kNodes) + StageSpan(Stage::kTransfer);
    default:
      return 0;
  }
}

std::optional<std::string> JobProgress::ShowDone(Stage stage, double fraction,
                                                 Clock::time_point now) {
  stage_ = stage;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto permille =
      StageStart(stage) + static_cast<std::int64_t>(fraction * double(StageSpan(stage)));
  // A stage that ends early (a short chain, records skipped) never moves
  // the percentage back.
  shown_permille_ = std::max(shown_permille_, std::min<std::int64_t>(permille, 999));
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  return Show(base_title_ + " - " + ProgressText(shown_permille_, 1000, elapsed));
}

std::optional<std::string> JobProgress::Show(std::string title) {
  // Many nodes share one percentage and time; nothing is returned until the text differs.
  if (title == shown_title_) return std::nullopt;
  shown_title_ = std::move(title);
  return shown_title_;
}

std::optional<std::string> JobProgress::OnCommand(int id, std::intptr_t value,
                                                  Clock::time_point now) {
  const bool counts_nodes = plan_.node_count > 0;
  switch (id) {
    case channel::CMD_NODE_PHASE:
      stage_ = Stage::kNodes;
      return std::nullopt;
    case channel::CMD_SET_COUNTER1:
      // In the node stage the first counter is the number of the node read,
      // in the transfer the records read so far.
      if (stage_ == Stage::kNodes && counts_nodes && !plan_.follows_chain) {
        return ShowDone(Stage::kNodes, double(value) / double(plan_.node_count), now);
      }
      if (stage_ == Stage::kTransfer && records_expected_ > 0) {
        return ShowDone(Stage::kTransfer, double(value) / double(records_expected_), now);
      }
      return std::nullopt;
    case channel::CMD_SET_COUNTER2:
      // The second counter of a chain walk counts the leaves done.
      if (stage_ == Stage::kNodes && counts_nodes && plan_.follows_chain) {
        return ShowDone(Stage::kNodes, double(value) / double(plan_.node_count), now);
      }
      return std::nullopt;
    case channel::CMD_SCHEMA_PHASE:
      return ShowDone(Stage::kTransfer, 0, now);
    case channel::CMD_RECORD_SCALE:
      records_expected_ = value;
      return std::nullopt;
    case channel::CMD_RECORD_PHASE:
      stage_ = Stage::kTransfer;
      return std::nullopt;
    case channel::CMD_FINISH_STEP: {
      const std::size_t step = std::min<std::size_t>(std::size_t(value), 4);
      return ShowDone(Stage::kFinish, double(kFinishStepStart[step]) / 1000.0, now);
    }
    case channel::CMD_CLEAR_STATUS:
    case kCmdJobFinished:
      stage_ = Stage::kNone;
      return Show(base_title_);
    default:
      return std::nullopt;
  }
}

}  // namespace zem::app
