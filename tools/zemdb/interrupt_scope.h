// Ctrl+C for the length of a command: instead of ending the process, it is
// counted, and the command stops at its next safe point (a job cancels, an
// export removes its temporary file).
#pragma once

#include <signal.h>

namespace zem::zemdb {

class InterruptScope {
 public:
  InterruptScope();   // installs the handler and clears the count
  ~InterruptScope();  // puts the handler before it back
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Ctrl+C presses since the scope began.
  static int Count();

 private:
  struct sigaction previous_ {};
};

}  // namespace zem::zemdb
