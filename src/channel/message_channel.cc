#include "channel/message_channel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "channel/command_queue.h"
#include "channel/progress_commands.h"
#include "platform/os/heap.h"

namespace zem::channel {

os::CancelEvent CancelEvent;

namespace {

// Progress counters are refreshed at every this-many-th leaf node.
constexpr std::int32_t kCounterInterval = 50;

}  // namespace

void PostCommand(int id, std::intptr_t value) { MainWindowQueue().Post(PostedCommand{id, value}); }

void LogPrintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string piece;
  const char* start = format;
  for (;;) {
    const char* end = std::strchr(start, '\n');
    if (end == nullptr) end = start + std::strlen(start);
    if (end != start) {
      auto* block = static_cast<char*>(os::MemAlloc(os::kMemMoveableZeroed, kLineBlockSize));
      if (block == nullptr) break;  // drop this piece and the rest
      // Memory for the piece or for the queue's item can run out too: the
      // line goes like one without a block (callers run on every thread,
      // C-style code among them, and never expect an exception here).
      try {
        piece.assign(start, end);
        std::va_list piece_args;
        va_copy(piece_args, args);
        // vsnprintf cuts the line and always ends it with a zero byte.
        std::vsnprintf(block, kLineBlockSize, piece.c_str(), piece_args);
        va_end(piece_args);
        PostCommand(CMD_LOG_LINE, reinterpret_cast<std::intptr_t>(block));
      } catch (const std::bad_alloc&) {
        os::MemFree(block);
        break;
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
