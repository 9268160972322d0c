#include "app/startup.h"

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
  // A lock that cannot be made at all does not stop the program.
  if (platform.AcquireInstanceLock() == InstanceLockStatus::kHeldElsewhere) {
    // No message: the running instance comes to the front instead.
    platform.WakeRunningInstance();
    return kExitAlreadyRunning;
  }
  channel::CancelEvent.Reset();
  if (platform.LoadSettings() == 0) return kExitFailed;
  if (!platform.CreateMainWindow()) return kExitFailed;
  return platform.RunMessageLoop();
}

}  // namespace zem::app
