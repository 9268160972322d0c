// Messages that the windows hand to their behaviour procedures (MergeProc,
// ConfigProc), and the packing of a command: the control or command id in the
// low 16 bits, the notification code in the high 16 bits.
#pragma once

#include <cstdint>

namespace zem::app {

// Message numbers.
inline constexpr unsigned kMsgInitDialog = 0x0110;
inline constexpr unsigned kMsgCommand = 0x0111;
// Parameter: the mouse message in the high 16 bits.
inline constexpr unsigned kMsgMouseActivate = 0x0021;
inline constexpr unsigned kMsgDestroy = 0x0002;

// Notification codes.
inline constexpr unsigned kNotifyClicked = 0;  // button click, menu, accelerator, posted command
inline constexpr unsigned kNotifyEditChange = 0x0300;  // the text of an edit field changed
inline constexpr unsigned kNotifyAccelerator = 1;      // a command from the accelerator table

// Mouse messages carried by kMsgMouseActivate.
inline constexpr unsigned kMouseRightButtonDown = 0x0204;
inline constexpr unsigned kMouseLeftButtonDown = 0x0201;

// Posted by the job's thread after JobThreadProc has returned, behind every
// item the job posted: the main window knows then that no job runs.
inline constexpr int kCmdJobFinished = 35100;

// Dialog-procedure results.
inline constexpr std::intptr_t kResultTrue = 1;
inline constexpr std::intptr_t kResultFalse = 0;

constexpr std::uintptr_t MakeCommand(int id, unsigned notification = kNotifyClicked) {
  return (static_cast<std::uintptr_t>(notification & 0xFFFFu) << 16) |
         (static_cast<std::uintptr_t>(id) & 0xFFFFu);
}

constexpr int CommandId(std::uintptr_t command) { return static_cast<int>(command & 0xFFFFu); }

constexpr unsigned CommandNotification(std::uintptr_t command) {
  return static_cast<unsigned>((command >> 16) & 0xFFFFu);
}

constexpr std::intptr_t MakeMouseActivate(unsigned mouse_message) {
  return static_cast<std::intptr_t>(mouse_message) << 16;
}

}  // namespace zem::app
