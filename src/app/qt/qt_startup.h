// Start-up on Qt: the platform steps of RunStartup.
#pragma once

#include <QApplication>
#include <memory>

#include "app/job_thread.h"
#include "app/qt/main_window.h"
#include "app/qt/qt_services.h"
#include "app/startup.h"

namespace zem::app::qt {

// Sets the widget style and the font substitutions the templates rely on.
// Call once after the QApplication exists.
void PrepareApplication();

class QtStartupPlatform : public StartupPlatform {
 public:
  explicit QtStartupPlatform(JobProc job) : job_(std::move(job)), boxes_(nullptr) {}

  int CheckLocation() override;
  os::MessageBoxes& Boxes() override { return boxes_; }
  InstanceLockStatus AcquireInstanceLock(std::string* reason) override;
  void WakeRunningInstance() override;
  int LoadSettings() override;
  bool CreateMainWindow() override;
  int RunMessageLoop() override;

 private:
  JobProc job_;
  QtMessageBoxes boxes_;
  std::unique_ptr<InstanceLock> lock_;  // held until the process ends
  std::unique_ptr<MainWindowWidget> main_window_;
};

}  // namespace zem::app::qt
