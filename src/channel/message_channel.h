// Sending end of the channel from the job to the main window. Every call only
// posts to MainWindowQueue() and never waits for the window, so it may be made
// from the worker thread or the GUI thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/cancel_event.h"

namespace zem::channel {

// Signalled when the running job is to stop. Cancel sets it; the job tests
// and resets it.
extern os::CancelEvent CancelEvent;

// Posts the command `id` with `value` to the main window.
void PostCommand(int id, std::intptr_t value = 0);

// Reports log lines. Each piece of `format` between line feeds becomes one
// log line (empty pieces are skipped, so a leading line feed adds no empty
// line). Every piece is formatted with the values from the first one on, so
// only the first piece should carry conversions. A line longer than a list
// entry (127 bytes) continues on the entries after it (SplitLogLine). When
// memory for a line runs out, the rest of the message is dropped. %ld takes
// a long.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Node-stage progress: returns 0 at once when CancelEvent is set, otherwise
// posts both counters when `done` is a non-zero multiple of 50 and returns 1.
int ReportProgress(std::int32_t current, std::int32_t done);

// Post CMD_SET_COUNTER1 / CMD_SET_COUNTER2 with `value`.
void PostCounter1(std::int32_t value);
void PostCounter2(std::int32_t value);

// Enable or disable a control of the main window, in order with the commands.
void PostEnableControl(int control_id, bool enabled);

// Set the text of a control of the main window, in order with the commands.
void PostControlText(int control_id, std::string text);

}  // namespace zem::channel
