// Receiving end of the channel: the main window's handling of the progress
// commands and of the other posted items, on the GUI thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "channel/command_queue.h"
#include "platform/os/control_view.h"

namespace zem::channel {

// The open stream of rebuild.log, or null. Opened by the main window, written
// and closed by the handlers below, all on the GUI thread; other threads may
// only test whether one is open.
extern std::atomic<std::FILE*> LogFile;

// Handles one of the eight progress commands against the main window's
// controls and returns true; returns false, doing nothing, for any other id.
// CMD_LOG_LINE takes ownership of the line block in `value` (0 is ignored).
// Some handlers post further items (counter resets, the close line) to
// MainWindowQueue().
bool HandleProgressCommand(os::ControlView& view, int id, std::intptr_t value);

// Receives every posted command; the window's own dispatcher, which must hand
// the progress commands to HandleProgressCommand.
using CommandSink = std::function<void(int id, std::intptr_t value)>;

// Takes every item queued in `queue` at this moment and applies it in order:
// commands go to `sink` (HandleProgressCommand when empty), enable and text
// items are applied to `view`. Items posted meanwhile, by the handlers among
// others, stay queued for the next call. Returns the number of items applied.
std::size_t DrainPostedItems(os::ControlView& view, CommandQueue& queue,
                             const CommandSink& sink = {});

// Empties `queue` without applying anything, freeing the line blocks of queued
// CMD_LOG_LINE commands (for shutting down with items still queued).
void DiscardPostedItems(CommandQueue& queue);

}  // namespace zem::channel
