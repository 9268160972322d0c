// The zemdb command line: parses the arguments and runs one subcommand.
#pragma once

#include <ostream>

namespace zem::zemdb {

// Runs `zemdb` with the given arguments (argv[0] is the program name),
// writing results to `out` and diagnostics to `err`; returns the exit code
// (exit_codes.h; a usage error is kExitFailure).
int RunZemdb(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
