#include "channel/message_channel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "channel/command_queue.h"
#include "channel/log_line_split.h"
#include "channel/progress_commands.h"
#include "platform/os/heap.h"

namespace zem::channel {

os::CancelEvent CancelEvent;

namespace {

// Progress counters are refreshed at every this-many-th leaf node.
constexpr std::int32_t kCounterInterval = 50;

}  // namespace

void PostCommand(int id, std::intptr_t value) { MainWindowQueue().Post(PostedCommand{id, value}); }

namespace {

// Formats one piece of a LogPrintf format whole, however long.
std::string FormatPiece(const std::string& piece, std::va_list args) {
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, piece.c_str(), measure);
  va_end(measure);
  if (length <= 0) return "";
  std::string text(std::size_t(length) + 1, '\0');
  std::va_list fill;
  va_copy(fill, args);
  std::vsnprintf(text.data(), text.size(), piece.c_str(), fill);
  va_end(fill);
  text.resize(std::size_t(length));
  return text;
}

// Posts one list entry; false when memory for it ran out.
bool PostLogEntry(const std::string& entry) {
  auto* block = static_cast<char*>(os::MemAlloc(os::kMemMoveableZeroed, kLineBlockSize));
  if (block == nullptr) return false;
  std::memcpy(block, entry.data(), std::min(entry.size(), kLineBlockSize - 1));
  try {
    PostCommand(CMD_LOG_LINE, reinterpret_cast<std::intptr_t>(block));
  } catch (const std::bad_alloc&) {
    os::MemFree(block);
    return false;
  }
  return true;
}

}  // namespace

void LogPrintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const char* start = format;
  // Memory for a line or for the queue's item can run out: the rest of the
  // message is dropped then (callers run on every thread, C-style code among
  // them, and never expect an exception here).
  bool posting = true;
  while (posting) {
    const char* end = std::strchr(start, '\n');
    if (end == nullptr) end = start + std::strlen(start);
    if (end != start) {
      try {
        for (const std::string& entry :
             SplitLogLine(FormatPiece(std::string(start, end), args), kLineBlockSize - 1)) {
          if (!(posting = PostLogEntry(entry))) break;
        }
      } catch (const std::bad_alloc&) {
        posting = false;
      }
    }
    if (*end == '\0') break;
    start = end + 1;
  }
  va_end(args);
}

int ReportProgress(std::int32_t current, std::int32_t done) {
  if (CancelEvent.IsSet()) return 0;
  if (done != 0 && done % kCounterInterval == 0) {
    PostCounter1(current);
    PostCounter2(done);
  }
  return 1;
}

void PostCounter1(std::int32_t value) { PostCommand(CMD_SET_COUNTER1, value); }

void PostCounter2(std::int32_t value) { PostCommand(CMD_SET_COUNTER2, value); }

void PostEnableControl(int control_id, bool enabled) {
  MainWindowQueue().Post(PostedEnable{control_id, enabled});
}

void PostControlText(int control_id, std::string text) {
  MainWindowQueue().Post(PostedText{control_id, std::move(text)});
}

}  // namespace zem::channel
