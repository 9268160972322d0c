/*
 * Applies queued items to the main window's controls. DrainPostedItems takes the whole queue at
 * once and gives commands to the caller's sink or to HandleProgressCommand, which sets the stage
 * labels itself and leaves log lines, the log's closing and counters to helpers. The log line and
 * close helpers share LogFile. Whatever a handler posts lands in the main window queue and shows
 * only after a later drain.
 */
#include "channel/progress_handlers.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "platform/os/heap.h"
#include "resources/resource_ids.h"

namespace zem::channel {

std::atomic<std::FILE*> LogFile{nullptr};

namespace {

using res::IDC_COUNTER1;
using res::IDC_COUNTER2;
using res::IDC_LOG_LIST;
using res::IDC_STATUS_LABEL1;
using res::IDC_STATUS_LABEL2;
using res::IDC_TABLE_GROUP;

// What the list's count query returns when it fails.
constexpr int kListError = -1;

void HandleLogLine(os::ControlView& view, std::intptr_t value) {
  if (value == 0) return;
  auto* block = reinterpret_cast<char*>(value);
  // strnlen stops after 127 bytes even if it finds no zero byte, so the read stays within the
  // 128-byte block.
  const std::string line(block, strnlen(block, kLineBlockSize - 1));
  // Counted before the add, so that n is the index the new line will get.
  const int n = view.ListCount(IDC_LOG_LIST);
  // A failed write is ignored: the line still reaches the list.
  if (std::FILE* file = LogFile.load()) std::fprintf(file, "%s\n", line.c_str());
  view.ListAdd(IDC_LOG_LIST, line);
  os::MemFree(block);
  if (n != 0 && n != kListError) {
    // n is the new line's index: scroll it into view, then drop the oldest.
    view.ListSetTopIndex(IDC_LOG_LIST, n);
    if (n >= kLogListMaxLines) view.ListDelete(IDC_LOG_LIST, 0);
  }
}

void HandleCloseLog() {
  // Emptied before the stream is closed, so no later line is written to a closed stream, even when
  // the close fails.
  std::FILE* file = LogFile.exchange(nullptr);
  if (file == nullptr) return;
  // With the line feed after every line, jobs are separated by three empty lines.
  std::fputs("\n\n\n", file);
  // fclose flushes what is still buffered, so a write that could not reach the disk may come to
  // light only here.
  if (std::fclose(file) == 0) {
    LogPrintf("The log file was closed successfully\n");
  } else {
    LogPrintf("The log file was not closed\n");
  }
}

void SetCounter(os::ControlView& view, int control_id, std::intptr_t value) {
  char text[16];
  // 8 is a minimum width: -2147483648 takes 11 characters, which still fit in text.
  std::snprintf(text, sizeof text, "%8ld", static_cast<long>(static_cast<std::int32_t>(value)));
  view.SetText(control_id, text);
}

}  // namespace

bool HandleProgressCommand(os::ControlView& view, int id, std::intptr_t value) {
  switch (id) {
    case CMD_LOG_LINE:
      HandleLogLine(view, value);
      return true;
    case CMD_CLOSE_LOG:
      HandleCloseLog();
      return true;
    case CMD_NODE_PHASE:
      view.SetText(IDC_STATUS_LABEL1, "Transferring node");
      view.SetText(IDC_STATUS_LABEL2, "Nodes transferred");
      // Posted, not set: the zeros arrive after any counter already queued.
      PostCounter1(0);
      PostCounter2(0);
      return true;
    case CMD_SCHEMA_PHASE:
      view.SetText(IDC_STATUS_LABEL1, "Transferring schema...");
      view.SetText(IDC_STATUS_LABEL2, "");
      view.SetText(IDC_COUNTER1, "");
      view.SetText(IDC_COUNTER2, "");
      return true;
    case CMD_RECORD_PHASE:
      view.SetText(IDC_STATUS_LABEL1, "Records read");
      view.SetText(IDC_STATUS_LABEL2, "Records transferred");
      PostCounter1(0);
      PostCounter2(0);
      return true;
    case CMD_CLEAR_STATUS:
      view.SetText(IDC_TABLE_GROUP, "");
      view.SetText(IDC_STATUS_LABEL1, "");
      view.SetText(IDC_STATUS_LABEL2, "");
      view.SetText(IDC_COUNTER1, "");
      view.SetText(IDC_COUNTER2, "");
      return true;
    case CMD_SET_COUNTER1:
      SetCounter(view, IDC_COUNTER1, value);
      return true;
    case CMD_SET_COUNTER2:
      SetCounter(view, IDC_COUNTER2, value);
      return true;
    default:
      return false;
  }
}

std::size_t DrainPostedItems(os::ControlView& view, CommandQueue& queue, const CommandSink& sink) {
  // The loop runs over its own deque, so handlers may post to the queue meanwhile. A record phase
  // queued alone returns 1 and leaves its two zero counters for the next call.
  std::deque<PostedItem> items = queue.TakeAll();
  for (const PostedItem& item : items) {
    std::visit(
        [&](const auto& posted) {
          using T = std::decay_t<decltype(posted)>;
          if constexpr (std::is_same_v<T, PostedCommand>) {
            if (sink) {
              // The line block of a CMD_LOG_LINE passes to the sink here; nothing in this function
              // frees it.
              sink(posted.id, posted.value);
            } else {
              HandleProgressCommand(view, posted.id, posted.value);
            }
          } else if constexpr (std::is_same_v<T, PostedEnable>) {
            view.SetEnabled(posted.control_id, posted.enabled);
          } else {
            view.SetText(posted.control_id, posted.text);
          }
        },
        item);
  }
  return items.size();
}

void DiscardPostedItems(CommandQueue& queue) {
  for (const PostedItem& item : queue.TakeAll()) {
    const auto* command = std::get_if<PostedCommand>(&item);
    // Only this command carries an address to free; a counter's value is a plain number.
    if (command != nullptr && command->id == CMD_LOG_LINE) {
      os::MemFree(reinterpret_cast<void*>(command->value));
    }
  }
}

}  // namespace zem::channel
