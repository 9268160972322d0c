#include <signal.h>

#include <iostream>

#include "platform/os/heap.h"
#include "tools/zemdb/cli.h"

int main(int argc, char** argv) {
  // Under a file-size limit a write past it then fails with EFBIG, which the
  // job reports and recovers from, instead of the process being killed.
  ::signal(SIGXFSZ, SIG_IGN);
  zem::os::ReturnLargeBlocksWhenFreed();
  return zem::zemdb::RunZemdb(argc, argv, std::cout, std::cerr);
}
