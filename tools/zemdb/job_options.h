// What `zemdb rebuild|compact|merge` is asked to do, and the exit codes a job
// ends with: shared by the job runner (job_command.h), its summary
// (job_summary.h) and the batch of jobs (job_batch.h).
#pragma once

#include <functional>
#include <string>

namespace zem::zemdb {

struct JobCommandOptions {
  std::string action;  // "rebuild", "compact" or "merge"
  std::string source;
  std::string destination;  // empty with --replace
  bool replace = false;
  bool no_rebuild_nodes = false;
  bool no_transfer = false;
  bool force = false;  // write into an existing destination
  std::string log;     // append the log to this file
  std::string report;  // write the salvage report (JSON Lines) here
  std::string map;     // before the job, draw the source's nodes here (SVG)
  // Rebuild: take lost table descriptions from this other file of the application.
  std::string schema_from;
  bool json = false;     // the summary as one JSON object on `out`, the log on `err`
  bool progress = true;  // draw a progress line on `err` when it is a terminal
  // Rewrites each log line before it is printed (tests: the exit code and the
  // summary come from the job's outcome, whatever the lines say).
  std::function<std::string(const std::string&)> reword_lines;
};

// Exit codes of a job.
inline constexpr int kJobExitOk = 0;
inline constexpr int kJobExitFailed = 1;
inline constexpr int kJobExitRefused = 2;  // options refused before anything was touched
inline constexpr int kJobExitLossy = 3;    // done, but something was left behind
inline constexpr int kJobExitCancelled = 130;

}  // namespace zem::zemdb
