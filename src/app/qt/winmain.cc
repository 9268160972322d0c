// The program zemrebuild: start-up and the message loop.
#include <QApplication>

#include "app/qt/qt_startup.h"
#include "job/job_runner.h"

// Runs the program and returns its exit code: 0 after Exit.
int WinMain(int argc, char** argv) {
  QApplication application(argc, argv);
  zem::app::qt::PrepareApplication();
  zem::app::qt::QtStartupPlatform platform([] { return zem::job::JobThreadProc(nullptr); });
  return zem::app::RunStartup(platform);
}

int main(int argc, char** argv) { return WinMain(argc, argv); }
