#include "tools/zemdb/job_command.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_handlers.h"
#include "job/job_checks.h"
#include "job/job_outcome.h"
#include "job/job_runner.h"
#include "job/job_scale.h"
#include "job/output_guard.h"
#include "job/source_checks.h"
#include "job/start_checks.h"
#include "platform/os/file_ops.h"
#include "settings/action_rules.h"
#include "settings/backup_name.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "tools/zemdb/interrupt_scope.h"
#include "tools/zemdb/job_summary.h"
#include "tools/zemdb/json_text.h"
#include "tools/zemdb/map_command.h"
#include "tools/zemdb/terminal_view.h"

namespace zem::zemdb {
namespace {

using namespace settings;

// How long the terminal rests between drains of the job's posts.
constexpr std::chrono::milliseconds kDrainPause{15};

// The actions by the names zemdb takes them.
const std::pair<const char*, ActionId> kActionNames[] = {
    {"rebuild", ACTION_REBUILD},
    {"compact", ACTION_COMPACT},
    {"merge", ACTION_MERGE},
};

// Null for a name that is no action.
const ActionRules* RulesNamed(const std::string& name) {
  for (const auto& [action_name, action] : kActionNames) {
    if (name == action_name) return RulesOf(action);
  }
  return nullptr;
}

// A flag that asks for an option one way: refused when the action fixes the
// option the other way, as the dialog would not let it be changed.
struct FlagRule {
  bool JobCommandOptions::*flag;
  OptionRule ActionRules::*option;
  bool asks_set;      // what the flag asks of the option
  const char* since;  // why the action refuses it, after "a <action> "
};

const FlagRule kFlagRules[] = {
    {&JobCommandOptions::replace, &ActionRules::replace, true,
     "never replaces its source (--replace)"},
    {&JobCommandOptions::no_transfer, &ActionRules::transfer_records, false,
     "transfers records (--no-transfer)"},
    {&JobCommandOptions::no_rebuild_nodes, &ActionRules::rebuild_nodes, false,
     "rebuilds the nodes (--no-rebuild-nodes)"},
};

// Refuses what the configuration dialog would not allow. Returns an empty
// string when the options are acceptable.
std::string Refusal(const JobCommandOptions& options) {
  const ActionRules* rules = RulesNamed(options.action);
  if (rules == nullptr) return "unknown action " + options.action;
  if (!os::FileExists(options.source)) return options.source + ": no such file";
  for (const FlagRule& rule : kFlagRules) {
    if (options.*rule.flag && FittedState(rules->*rule.option, rule.asks_set) != rule.asks_set) {
      return "a " + options.action + " " + rule.since;
    }
  }
  if (!options.schema_from.empty()) {
    if (options.no_rebuild_nodes) return "--schema-from needs the node stage (--no-rebuild-nodes)";
    if (!os::FileExists(options.schema_from)) return options.schema_from + ": no such file";
    if (job::SameFile(options.schema_from, options.source)) {
      return "--schema-from names the source: name another file of the application";
    }
  }
  const bool merge = rules->action == ACTION_MERGE;
  if (options.replace) {
    if (!options.destination.empty()) {
      return "with --replace the result takes the source's name: no DEST";
    }
    return "";
  }
  if (options.destination.empty()) return "a destination is needed (DEST), or --replace";
  if (options.destination == options.source) return "the destination is the source";
  bool exists = os::FileExists(options.destination);
  if (merge && !exists) return options.destination + ": no database to merge into";
  if (!merge && exists && !options.force) {
    return options.destination + ": exists; --force writes into it";
  }
  return "";
}

// The job the options ask for, with the options fitted to the action as the
// dialog fits them; the flags have passed Refusal.
job::JobRequest RequestOf(const JobCommandOptions& options) {
  const ActionRules& rules = *RulesNamed(options.action);
  job::JobRequest request;
  request.action = rules.action;
  request.replace = FittedState(rules.replace, options.replace);
  request.rebuild_nodes = FittedState(rules.rebuild_nodes, !options.no_rebuild_nodes);
  request.transfer_records = FittedState(rules.transfer_records, !options.no_transfer);
  request.transfer_schema = request.transfer_records && rules.schema_with_records;
  request.source = options.source;
  request.destination = options.replace ? "" : options.destination;
  request.schema_from = options.schema_from;
  if (options.replace) request.backup = FindBackupName(options.source).path;
  request.report = job::SalvageReportRequest{options.report, "", ""};
  return request;
}

// The job's paths as the request names them.
job::JobPathChoice ChosenPaths(const job::JobRequest& request) {
  return job::JobPathChoice{request.replace, request.rebuild_nodes, request.source,
                            request.destination, request.backup};
}

// Refuses a job whose files collide: the destination that is the source,
// the node stage's temporary file that would be one of the job's files, an
// output option that names one of the job's files or a database, or two
// output options that name one file. Runs once the request is made (the back-up
// name is known) and before anything is opened. Returns an empty string when
// the job may start.
std::string PathRefusal(const JobCommandOptions& options, const job::JobRequest& request) {
  const job::JobPathChoice choice = ChosenPaths(request);
  if (!choice.replace && job::SameFile(choice.source, choice.destination)) {
    return "the destination is the source";
  }
  // The checks of the dialog's OK, in its words. Whether the source is a
  // database at all is left to the job, which reports an unreadable or foreign
  // file with the engine's code.
  for (std::string refusal :
       {job::NameLengthRefusal("source", choice.source),
        choice.replace ? std::string() : job::NameLengthRefusal("destination", choice.destination),
        job::TemporaryNameCollision(choice), job::StartRefusal(choice)}) {
    if (!refusal.empty()) return refusal;
  }
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--log", &options.log},
      {"--report", &options.report},
      {"--map", &options.map},
  };
  for (const auto& [option, path] : outputs) {
    std::string refusal = job::OutputRefusal(option, *path, choice);
    if (!refusal.empty()) return refusal;
  }
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
      const std::string& a = *outputs[i].second;
      if (!a.empty() && job::SameFile(a, *outputs[j].second)) {
        return std::string(outputs[i].first) + " and " + outputs[j].first + " name the same file " +
               a + ": choose another file for one of them.";
      }
    }
  }
  return "";
}

// Appends the job's log to `path`: false when the file cannot be opened.
bool OpenLog(const std::string& path) {
  if (path.empty()) return true;
  std::FILE* log = std::fopen(path.c_str(), "a");
  if (log == nullptr) return false;
  channel::LogFile = log;
  return true;
}

// Applies what is posted until the queue stays empty; the commands go through
// the view, which keeps the stage and the counter from them.
void DrainInto(TerminalView& view, channel::CommandQueue& queue) {
  const channel::CommandSink sink = [&view](int id, std::intptr_t value) {
    view.HandleCommand(id, value);
  };
  while (channel::DrainPostedItems(view, queue, sink) > 0) {
  }
}

// Runs `request` on a worker thread while this thread shows what it posts on
// `view`, turning the first Ctrl+C into Cancel.
job::JobOutcome RunShown(const job::JobRequest& request, TerminalView& view, std::ostream& err) {
  std::mutex mutex;
  std::condition_variable wake;
  bool posted = false;
  channel::CommandQueue& queue = channel::MainWindowQueue();
  queue.SetNotifier([&] {
    std::lock_guard<std::mutex> lock(mutex);
    posted = true;
    wake.notify_one();
  });

  // Cleared once, before the job starts: an interrupt from here on is never lost.
  channel::CancelEvent.Reset();
  InterruptScope interrupt_scope;
  std::atomic<bool> finished{false};
  std::condition_variable ended;  // the job returned
  job::JobOutcome outcome;
  std::thread worker([&] {
    outcome = job::RunJob(request);
    finished = true;
    std::lock_guard<std::mutex> lock(mutex);
    posted = true;
    wake.notify_one();
    ended.notify_one();
  });

  bool cancel_requested = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return posted; });
      posted = false;
    }
    if (InterruptScope::Count() > 0 && !cancel_requested && !finished.load()) {
      cancel_requested = true;
      channel::CancelEvent.Set();
      view.EndProgress();
      err << "zemdb: cancelling; the job cleans up (a second Ctrl+C is ignored)\n";
    }
    bool done = finished.load();
    DrainInto(view, queue);
    if (done) break;
    // Posts made while this thread rests find the queue busy and wake no one:
    // the job's counters cost it no thread switch each. The end of the job
    // ends the rest at once.
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait_for(lock, kDrainPause, [&] { return finished.load(); });
  }
  worker.join();
  DrainInto(view, queue);
  queue.SetNotifier({});
  view.EndProgress();
  return outcome;
}

int ExitCodeOf(job::JobEnd end) {
  switch (end) {
    case job::JobEnd::kDone:
      return kJobExitOk;
    case job::JobEnd::kDoneWithLosses:
      return kJobExitLossy;
    case job::JobEnd::kFailed:
      return kJobExitFailed;
    case job::JobEnd::kCancelled:
      return kJobExitCancelled;
  }
  return kJobExitFailed;
}

}  // namespace

int RunJobCommand(const JobCommandOptions& options, std::ostream& out, std::ostream& err) {
  std::string refusal = Refusal(options);
  job::JobRequest request;
  if (refusal.empty()) {
    request = RequestOf(options);
    refusal = PathRefusal(options, request);
  }
  if (!refusal.empty()) {
    err << "zemdb " << options.action << ": " << refusal << "\n";
    return kJobExitRefused;
  }
  if (!OpenLog(options.log)) {
    err << "zemdb " << options.action << ": " << options.log << ": cannot open the log file\n";
    return kJobExitRefused;
  }
  if (!options.map.empty()) {
    // The picture shows the source as the job finds it; a picture that cannot
    // be drawn stops nothing.
    NodeMap map;
    std::string error;
    if (DrawNodeMap(options.source, options.map, &map, &error)) {
      request.report.node_map = options.map;
    } else {
      err << "zemdb " << options.action << ": no node map: " << error << "\n";
    }
  }

  // The progress line measures the node stage by the node number read, so a
  // walk of the leaf chain shows none.
  const job::JobScale scale = job::ScaleOf(request);
  const int64_t nodes = scale.node_stage && !scale.follows_chain ? scale.node_count : 0;
  bool tty = options.progress && ::isatty(STDERR_FILENO) && &err == &std::cerr;
  // With --json stdout carries the summary object alone; the log goes to stderr.
  TerminalView view(options.json ? err : out, tty ? &err : nullptr, nodes);
  view.set_reword(options.reword_lines);

  const job::JobOutcome outcome = RunShown(request, view, err);
  const int code = ExitCodeOf(outcome.end);
  if (options.json) {
    WriteJsonLine(JobSummaryJson(outcome, options, request.backup, code), out);
  } else {
    PrintJobSummary(outcome, options, request.backup, code, out);
  }
  return code;
}

}  // namespace zem::zemdb
