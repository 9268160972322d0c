// A counting replacement of the global operator new and delete (every form:
// plain, array, aligned, nothrow), linked into one test binary only. Disarmed
// it only passes allocations on to malloc; armed it counts them and makes the
// chosen one fail as a real allocation failure would: the throwing forms
// throw std::bad_alloc, the nothrow forms return null.
#pragma once

#include <string>
#include <vector>

namespace zem::testing {

// Starts counting from zero; the `fail_at`-th allocation from now (1 = the
// next one) fails, and only that one. 0 counts without failing any.
void ArmNewFailure(long fail_at);

struct NewFailureCount {
  long counted = 0;    // allocations made or refused while armed
  bool fired = false;  // the chosen allocation was reached and refused
};

// Stops counting and tells what happened while armed.
NewFailureCount DisarmNewFailure();

// The functions on the stack of the allocation that was refused, innermost
// first, by their mangled names (empty for frames without an exported
// symbol: link the binary with ENABLE_EXPORTS). Empty when none was refused.
std::vector<std::string> RefusedAllocationCallers();

}  // namespace zem::testing
