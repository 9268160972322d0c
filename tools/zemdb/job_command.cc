#include "job_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "channel/command_queue.h"
#include "channel/message_channel.h"
#include "channel/progress_handlers.h"
#include "job/job_checks.h"
#include "job/job_outcome.h"
#include "job/job_runner.h"
#include "job_summary.h"
#include "json_text.h"
#include "platform/btree/file_format.h"
#include "platform/os/file_ops.h"
#include "settings/backup_name.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "terminal_view.h"

namespace zem::zemdb {
namespace {

using namespace settings;

// How long the terminal rests between drains of the job's posts.
constexpr std::chrono::milliseconds kDrainPause{15};

std::atomic<int> interrupts{0};

void OnInterrupt(int) { interrupts.fetch_add(1); }

// Installs the Ctrl+C handler for the length of a job.
class InterruptScope {
 public:
  InterruptScope() {
    interrupts = 0;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// Refuses what the configuration dialog would not allow. Returns an empty
// string when the options are acceptable.
std::string Refusal(const JobCommandOptions& o) {
  if (o.action != "rebuild" && o.action != "compact" && o.action != "merge") {
    return "unknown action " + o.action;
  }
  if (!os::FileExists(o.source)) return o.source + ": no such file";
  if (o.action == "merge" && o.replace) return "a merge never replaces its source (--replace)";
  if (o.action == "merge" && o.no_transfer) return "a merge transfers records (--no-transfer)";
  if (o.action == "compact" && o.no_rebuild_nodes) {
    return "a compact rebuilds the nodes (--no-rebuild-nodes)";
  }
  if (o.replace) {
    if (!o.destination.empty()) return "with --replace the result takes the source's name: no DEST";
    return "";
  }
  if (o.destination.empty()) return "a destination is needed (DEST), or --replace";
  if (o.destination == o.source) return "the destination is the source";
  bool exists = os::FileExists(o.destination);
  if (o.action == "merge" && !exists) return o.destination + ": no database to merge into";
  if (o.action != "merge" && exists && !o.force) {
    return o.destination + ": exists; --force writes into it";
  }
  return "";
}

void FillSettings(const JobCommandOptions& o) {
  RebuildSettings.Action = o.action == "merge"     ? ACTION_MERGE
                           : o.action == "compact" ? ACTION_COMPACT
                                                   : ACTION_REBUILD;
  RebuildSettings.Replace = o.replace ? 1 : 0;
  RebuildSettings.LogIt = o.log.empty() ? 0 : 1;
  RebuildSettings.RebuildNodes = o.no_rebuild_nodes ? 0 : 1;
  bool transfer = !o.no_transfer && o.action != "compact";
  RebuildSettings.TransferRecords = transfer ? 1 : 0;
  RebuildSettings.TransferSchema = transfer && o.action != "merge" ? 1 : 0;
  SourcePath = o.source;
  DestinationPath = o.replace ? "" : o.destination;
  BackupPath.clear();
  BackupName.clear();
  if (o.replace) {
    BackupProposal proposal = FindBackupName(o.source);
    BackupPath = proposal.path;
    BackupName = proposal.name;
  }
}

}  // namespace

int RunJobCommand(const JobCommandOptions& options, std::ostream& out, std::ostream& err) {
  std::string refusal = Refusal(options);
  if (!refusal.empty()) {
    err << "zemdb " << options.action << ": " << refusal << "\n";
    return kJobExitRefused;
  }
  if (!options.log.empty()) {
    std::FILE* log = std::fopen(options.log.c_str(), "a");
    if (log == nullptr) {
      err << "zemdb " << options.action << ": " << options.log << ": cannot open the log file\n";
      return kJobExitRefused;
    }
    channel::LogFile = log;
  }
  FillSettings(options);
  job::SalvageReportWanted = job::SalvageReportRequest{options.report, ""};
  const std::string backup = BackupPath;
  std::string collision = job::TemporaryNameCollision(job::JobPathChoice{
      options.replace, !options.no_rebuild_nodes, options.source, options.destination, backup});
  if (!options.replace && job::SameFile(options.source, options.destination)) {
    collision = "the destination is the source";
  }
  if (!collision.empty()) {
    err << "zemdb " << options.action << ": " << collision << "\n";
    if (channel::LogFile != nullptr) {
      std::fclose(channel::LogFile.exchange(nullptr));
    }
    return kJobExitRefused;
  }

  int64_t nodes = 0;
  if (options.action == "rebuild") {
    int64_t size = os::FileSize(options.source);
    if (size > int64_t(btree::kHeaderRegionSize)) {
      nodes = (size - int64_t(btree::kHeaderRegionSize)) / int64_t(btree::kNodeSize);
    }
  }
  bool tty = options.progress && ::isatty(STDERR_FILENO) && &err == &std::cerr;
  // With --json stdout carries the summary object alone; the log goes to stderr.
  TerminalView view(options.json ? err : out, tty ? &err : nullptr, nodes);
  view.set_reword(options.reword_lines);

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
  std::thread worker([&] {
    job::JobThreadProc(nullptr);
    finished = true;
    std::lock_guard<std::mutex> lock(mutex);
    posted = true;
    wake.notify_one();
  });

  bool cancel_requested = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return posted; });
      posted = false;
    }
    if (interrupts.load() > 0 && !cancel_requested && !finished.load()) {
      cancel_requested = true;
      channel::CancelEvent.Set();
      view.EndProgress();
      err << "zemdb: cancelling; the job cleans up (a second Ctrl+C is ignored)\n";
    }
    bool done = finished.load();
    while (channel::DrainPostedItems(view, queue) > 0) {
    }
    if (done) break;
    // Posts made while this thread rests find the queue busy and wake no one:
    // the job's counters cost it no thread switch each.
    std::this_thread::sleep_for(kDrainPause);
  }
  worker.join();
  while (channel::DrainPostedItems(view, queue) > 0) {
  }
  queue.SetNotifier({});
  view.EndProgress();

  const job::JobOutcome& outcome = job::LastJobOutcome();
  int code = kJobExitOk;
  switch (outcome.end) {
    case job::JobEnd::kDone: code = kJobExitOk; break;
    case job::JobEnd::kDoneWithLosses: code = kJobExitLossy; break;
    case job::JobEnd::kFailed: code = kJobExitFailed; break;
    case job::JobEnd::kCancelled: code = kJobExitCancelled; break;
  }
  if (options.json) {
    WriteJsonLine(JobSummaryJson(outcome, options, backup, code), out);
  } else {
    PrintJobSummary(outcome, options, backup, code, out);
  }
  return code;
}

}  // namespace zem::zemdb
