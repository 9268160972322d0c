// The line that opens every job in the log and rebuild.log: when it started,
// in ISO 8601 local time with the zone's offset, what it does and on which
// files, so that jobs run weeks apart can be found and told apart.
#pragma once

#include <ctime>
#include <string>

namespace zem::job {

struct JobStartFacts {
  int action = 0;  // settings::ActionId
  bool replace = false;
  std::string source;
  std::string destination;  // the destination; the back-up with Replace
};

// "2026-12-18T15:58:03+01:00" for `when` in the local zone.
std::string IsoLocalTime(std::time_t when);

// "Job started 2026-12-18T15:58:03+01:00: Rebuild of SOURCE into DEST",
// "...: Compact of SOURCE in place, back-up BACKUP", "...: Merge of SOURCE
// into DEST".
std::string JobStartLine(const JobStartFacts& facts, std::time_t when);

}  // namespace zem::job
