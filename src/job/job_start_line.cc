/*
 * Builds the line that opens a job's log entry: the start time is formatted first, then joined
 * with the action and the paths.
 */
#include "job/job_start_line.h"

#include "settings/rebuild_settings.h"

namespace zem::job {

std::string IsoLocalTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return "(unknown time)";
  char text[40];
  // A zero return means the text did not fit and the buffer's contents are unspecified, so they
  // are not used.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return "(unknown time)";
  std::string iso = text;
  // strftime writes the offset as +hhmm; the extended form has +hh:mm.
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

std::string JobStartLine(const JobStartFacts& facts, std::time_t when) {
  // Any action other than merge or compact reads as "Rebuild".
  const char* action = facts.action == settings::ACTION_MERGE     ? "Merge"
                       : facts.action == settings::ACTION_COMPACT ? "Compact"
                                                                  : "Rebuild";
  std::string line = "Job started " + IsoLocalTime(when) + ": " + action + " of " + facts.source;
  if (facts.replace) return line + " in place, back-up " + facts.destination;
  return line + " into " + facts.destination;
}

}  // namespace zem::job
