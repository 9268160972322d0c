/*
 * Counts SIGINT in one process-wide atomic, which the handler only increments.
 */
#include "tools/zemdb/interrupt_scope.h"

#include <atomic>

namespace zem::zemdb {
namespace {

std::atomic<int> interrupts{0};

void OnInterrupt(int) { interrupts.fetch_add(1); }

}  // namespace

InterruptScope::InterruptScope() {
  // Cleared before the handler goes in, so a press right after installation is kept.
  interrupts = 0;
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

int InterruptScope::Count() { return interrupts.load(); }

}  // namespace zem::zemdb
