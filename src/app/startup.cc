#include "app/startup.h"

#include <string>

#include "channel/message_channel.h"
#include "resources/resources.h"

namespace zem::app {

int RunStartup(StartupPlatform& platform) {
  if (platform.CheckLocation() == 0) {
    const char* caption = res::LoadString(res::IDS_REBUILD);
    const char* text = res::LoadString(res::IDS_WRONG_LOCATION);
    platform.Boxes().Show(text != nullptr ? text : "", caption != nullptr ? caption : "",
                          os::MessageButtons::kOk, os::MessageIcon::kError);
    return kExitRefused;
  }
  std::string lock_problem;
  const InstanceLockStatus lock = platform.AcquireInstanceLock(&lock_problem);
  if (lock == InstanceLockStatus::kHeldElsewhere) {
    // No message: the running instance comes to the front instead.
    platform.WakeRunningInstance();
    return kExitAlreadyRunning;
  }
  // A lock that cannot be made does not stop the program, so that nobody can
  // keep it from starting; the operator learns why it is missing.
  if (lock == InstanceLockStatus::kUnavailable) {
    const char* caption = res::LoadString(res::IDS_REBUILD);
    const char* text = res::LoadString(res::IDS_NO_INSTANCE_LOCK);
    platform.Boxes().Show(std::string(text != nullptr ? text : "") + "\n\n" + lock_problem,
                          caption != nullptr ? caption : "", os::MessageButtons::kOk,
                          os::MessageIcon::kWarning);
  }
  channel::CancelEvent.Reset();
  if (platform.LoadSettings() == 0) return kExitFailed;
  if (!platform.CreateMainWindow()) return kExitFailed;
  return platform.RunMessageLoop();
}

}  // namespace zem::app
