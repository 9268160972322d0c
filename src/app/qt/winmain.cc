// The program zemrebuild: start-up and the message loop.
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/qt/qt_startup.h"
#include "job/job_runner.h"
#include "platform/os/heap.h"
#include "zem_version.h"

// Runs the program and returns its exit code: 0 after Exit.
int WinMain(int argc, char** argv) {
  QApplication application(argc, argv);
  zem::app::qt::PrepareApplication();
  zem::app::qt::QtStartupPlatform platform([](const zem::job::JobAdditions& additions) {
    zem::job::JobAdditions wanted = additions;
    return zem::job::JobThreadProc(&wanted);
  });
  return zem::app::RunStartup(platform);
}

// --version answers without a display or the location check.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zemrebuild %s\n", ZEM_VERSION_TEXT);
    return 0;
  }
  // Under a file-size limit a write past it fails with EFBIG, which the job
  // reports and recovers from, instead of the program being killed.
  ::signal(SIGXFSZ, SIG_IGN);
  zem::os::ReturnLargeBlocksWhenFreed();
  return WinMain(argc, argv);
}
