// Test support: `zemdb ARGS...` run in-process, with what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/zemdb/cli.h"

namespace zem::zemdb {

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

inline CliRun Zemdb(std::vector<std::string> args) {
  args.insert(args.begin(), "zemdb");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int code = RunZemdb(int(argv.size()), argv.data(), out, err);
  return CliRun{code, out.str(), err.str()};
}

}  // namespace zem::zemdb
