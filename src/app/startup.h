// The program's start-up, toolkit-free: location check, single instance,
// cancel event, settings, main window, message loop.
#pragma once

#include <string>

#include "platform/os/instance_lock.h"
#include "platform/os/message_box.h"

namespace zem::app {

using os::InstanceLock;
using os::InstanceLockStatus;

// The name of the program's single-instance lock in the user's private folder.
inline constexpr char kInstanceLockName[] = "zemrebuild";

// Exit codes of the early ends; a normal end returns the loop's code (0).
inline constexpr int kExitRefused = 1;
inline constexpr int kExitAlreadyRunning = 0;
inline constexpr int kExitFailed = 1;

// What start-up does on the platform, one call per step.
class StartupPlatform {
 public:
  virtual ~StartupPlatform() = default;
  // Non-zero when the program runs from a console/managers folder.
  virtual int CheckLocation() = 0;
  // Message boxes without an owner window.
  virtual os::MessageBoxes& Boxes() = 0;
  // Takes the single-instance lock and holds it until the process ends.
  // With kUnavailable, `*reason` receives why, as a sentence.
  virtual InstanceLockStatus AcquireInstanceLock(std::string* reason) = 0;
  // Asks the instance that holds the lock to bring its window to the front.
  virtual void WakeRunningInstance() = 0;
  // LoadSettings with Boxes(); 0 when the settings are not usable.
  virtual int LoadSettings() = 0;
  // Creates and shows the main window; false when it cannot be made.
  virtual bool CreateMainWindow() = 0;
  // Runs the message loop until Exit and returns its exit code.
  virtual int RunMessageLoop() = 0;
};

// Runs start-up in order and returns the process exit code. Outside
// console/managers it shows one stop box ("Rebuild", "Program must be run
// from console/managers directory.") before touching the instance lock; a
// second instance ends silently after waking the running one. A lock that
// cannot be made does not stop the program: a warning box (IDS_NO_INSTANCE_LOCK
// and the reason) says why, and start-up goes on.
int RunStartup(StartupPlatform& platform);

}  // namespace zem::app
