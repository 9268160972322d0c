#include "app/qt/qt_startup.h"

#include <QStyleFactory>

#include "app/qt/dialog_builder.h"
#include "app/qt/instance_knocks.h"
#include "platform/site/location.h"
#include "settings/rebuild_settings.h"

namespace zem::app::qt {

void PrepareApplication() {
  // The classic style draws a group box's title on its frame, where the
  // status area's layout expects it.
  if (QStyle* style = QStyleFactory::create("Windows")) QApplication::setStyle(style);
  InstallFontSubstitutions();
}

int QtStartupPlatform::CheckLocation() { return site::CheckProgramLocation(); }

InstanceLockStatus QtStartupPlatform::AcquireInstanceLock(std::string* reason) {
  return InstanceLock::TryAcquire(kInstanceLockName, &lock_, reason);
}

int QtStartupPlatform::LoadSettings() { return settings::LoadSettings(boxes_); }

void QtStartupPlatform::WakeRunningInstance() { InstanceLock::Knock(kInstanceLockName); }

bool QtStartupPlatform::CreateMainWindow() {
  main_window_ = std::make_unique<MainWindowWidget>(job_);
  // A second start brings this window to the front; the watcher goes with it.
  if (lock_) new InstanceKnocks(*lock_, *main_window_);
  main_window_->show();
  return true;
}

int QtStartupPlatform::RunMessageLoop() {
  const int code = QApplication::exec();
  main_window_.reset();
  return code;
}

}  // namespace zem::app::qt
