/*
 * Shows a job's progress on a terminal by standing in for the window's controls. Commands enter
 * through HandleCommand, which notes the stage and first counter, then passes them to the shared
 * handler; label changes arrive at SetText, which stores the text and redraws. Log lines and the
 * progress line take turns: the line is erased, the log line printed, the progress drawn again.
 */
#include "tools/zemdb/terminal_view.h"

#include <cstdio>

#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "resources/resource_ids.h"

namespace zem::zemdb {

TerminalView::TerminalView(std::ostream& log, std::ostream* progress, int64_t node_count)
    : log_(log), progress_(progress), node_count_(node_count) {}

std::string TerminalView::GetText(int id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string() : it->second;
}

void TerminalView::SetText(int id, const std::string& text) {
  texts_[id] = text;
  DrawProgress();
}

void TerminalView::HandleCommand(int id, std::intptr_t value) {
  switch (id) {
    case channel::CMD_NODE_PHASE:
      // A repeated announcement keeps the first start time, so the rate still covers the whole
      // stage.
      if (!in_node_stage_) node_stage_start_ = std::chrono::steady_clock::now();
      in_node_stage_ = true;
      break;
    case channel::CMD_SCHEMA_PHASE:
    case channel::CMD_CLEAR_STATUS:
      in_node_stage_ = false;
      counter1_ = 0;  // the counter is emptied
      break;
    case channel::CMD_RECORD_PHASE:
      in_node_stage_ = false;
      break;
    case channel::CMD_SET_COUNTER1:
      counter1_ = static_cast<int32_t>(value);
      break;
    default:
      break;
  }
  // Forwarded last, because a SetText made by the handler redraws at once and must find the new
  // stage and counter.
  channel::HandleProgressCommand(*this, id, value);
}

bool TerminalView::IsEnabled(int id) const {
  auto it = enabled_.find(id);
  return it == enabled_.end() || it->second;
}

void TerminalView::SetEnabled(int id, bool enabled) { enabled_[id] = enabled; }

int TerminalView::ListCount(int id) const { return id == res::IDC_LOG_LIST ? list_count_ : 0; }

// Returns the new line's index, or -1 for other lists. Only the count is kept, not the text.
int TerminalView::ListAdd(int id, const std::string& line) {
  if (id != res::IDC_LOG_LIST) return -1;
  if (progress_shown_) *progress_ << "\r\033[K" << std::flush;
  log_ << (reword_ ? reword_(line) : line) << "\n" << std::flush;
  DrawProgress();
  return list_count_++;
}

void TerminalView::ListDelete(int id, int) {
  if (id == res::IDC_LOG_LIST && list_count_ > 0) --list_count_;
}

void TerminalView::DrawProgress() {
  if (progress_ == nullptr) return;
  std::string label1 = GetText(res::IDC_STATUS_LABEL1);
  // An empty first label means no stage is showing, so the line is erased.
  if (label1.empty()) {
    EndProgress();
    return;
  }
  std::string line = label1 + " " + GetText(res::IDC_COUNTER1);
  std::string label2 = GetText(res::IDC_STATUS_LABEL2);
  if (!label2.empty()) line += "  " + label2 + " " + GetText(res::IDC_COUNTER2);
  std::string table = GetText(res::IDC_TABLE_GROUP);
  if (!table.empty()) line = "[" + table + "] " + line;
  if (in_node_stage_ && node_count_ > 0) {
    const long node = counter1_;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - node_stage_start_).count();
    char extra[128];
    // With 50 of 200 nodes after 5 s, the rate is 10 nodes/s, 25% is done and 15 s are left. Zero
    // elapsed time or a zero rate gives 0 instead of a division by zero.
    double rate = seconds > 0 ? node / seconds : 0;
    double left = rate > 0 ? (node_count_ - node) / rate : 0;
    // A counter beyond node_count_ makes the time left negative; it is shown as 0.
    std::snprintf(extra, sizeof(extra), "  %3.0f%% of %ld nodes, %.0f nodes/s, %.0f s left",
                  100.0 * node / double(node_count_), long(node_count_), rate, left < 0 ? 0 : left);
    line += extra;
  }
  *progress_ << "\r\033[K" << line << std::flush;
  progress_shown_ = true;
}

void TerminalView::EndProgress() {
  if (progress_ != nullptr && progress_shown_) *progress_ << "\r\033[K" << std::flush;
  progress_shown_ = false;
}

}  // namespace zem::zemdb
