#include "tools/zemdb/job_batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "job/job_checks.h"
#include "job/output_guard.h"
#include "settings/backup_name.h"

namespace zem::zemdb {
namespace {

constexpr int kNotRun = -1;

int Severity(int code) {
  switch (code) {
    case kJobExitOk:
      return 0;
    case kJobExitLossy:
      return 1;
    case kJobExitRefused:
      return 2;
    case kJobExitFailed:
      return 3;
    default:
      return 4;  // cancelled, not run, or a child that died
  }
}

const char* OutcomeName(int code) {
  switch (code) {
    case kJobExitOk:
      return "done";
    case kJobExitLossy:
      return "done, left something behind";
    case kJobExitRefused:
      return "refused";
    case kJobExitFailed:
      return "failed";
    case kJobExitCancelled:
      return "cancelled";
    case kNotRun:
      return "not run";
  }
  return "ended abnormally";
}

void PrintTable(const std::vector<std::string>& files, const std::vector<int>& codes, int worst,
                std::ostream& out) {
  out << "\nfiles: " << files.size() << "\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    char head[64];
    std::snprintf(head, sizeof(head), "  %-28s %4s  ", OutcomeName(codes[i]),
                  codes[i] == kNotRun ? "-" : std::to_string(codes[i]).c_str());
    out << head << files[i] << "\n";
  }
  out << "exit code: " << worst << " (the worst of the files)\n";
}

// Reads and removes a capture file.
std::string TakeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return text;
}

std::vector<std::string> ChildArguments(const JobBatchOptions& o, const std::string& file) {
  const JobCommandOptions& j = o.job;
  std::vector<std::string> args{o.program, j.action, file, "--replace"};
  if (j.no_rebuild_nodes) args.push_back("--no-rebuild-nodes");
  if (j.no_transfer) args.push_back("--no-transfer");
  if (j.force) args.push_back("--force");
  if (j.json) args.push_back("--json");
  return args;
}

struct Child {
  pid_t pid = -1;
  std::size_t index = 0;
  std::string out_path, err_path;
};

std::string CaptureFile(const char* stream) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("zemdb-job-" + std::string(stream) + "-XXXXXX"))
          .string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "";
  ::close(fd);
  return pattern;
}

// Starts one child with its stdout and stderr going to capture files.
bool StartChild(const JobBatchOptions& o, std::size_t index, Child* child) {
  child->index = index;
  child->out_path = CaptureFile("out");
  child->err_path = CaptureFile("err");
  if (child->out_path.empty() || child->err_path.empty()) return false;
  std::vector<std::string> args = ChildArguments(o, o.files[index]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child takes Ctrl+C itself: its job cancels and cleans up.
    ::signal(SIGINT, SIG_DFL);
    int out_fd = ::open(child->out_path.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = ::open(child->err_path.c_str(), O_WRONLY | O_TRUNC);
    if (out_fd < 0 || err_fd < 0) ::_exit(kJobExitFailed);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  child->pid = pid;
  return true;
}

int RunAtOnce(const JobBatchOptions& o, std::vector<int>* codes, std::ostream& out,
              std::ostream& err) {
  // Ctrl+C reaches every child of the terminal's process group; this process
  // waits for them to end and still prints the table.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous);

  std::map<pid_t, Child> running;
  std::size_t next = 0;
  bool stop = false;
  while (true) {
    while (!stop && next < o.files.size() && running.size() < std::size_t(o.jobs)) {
      Child child;
      if (!StartChild(o, next, &child)) {
        err << "zemdb " << o.job.action << ": " << o.files[next] << ": cannot start a job\n";
        (*codes)[next] = kJobExitFailed;
      } else {
        running[child.pid] = child;
      }
      ++next;
    }
    if (running.empty()) break;
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    Child child = it->second;
    running.erase(it);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : kJobExitCancelled;
    if (WIFEXITED(status) && code == 127) code = kJobExitFailed;
    (*codes)[child.index] = code;
    if (code == kJobExitCancelled) stop = true;
    (o.job.json ? err : out) << "==> " << o.files[child.index] << " <==\n";
    out << TakeFile(child.out_path);
    err << TakeFile(child.err_path);
    out.flush();
  }
  sigaction(SIGINT, &previous, nullptr);
  return 0;
}

// The file's folder, its links resolved, and its name.
std::pair<std::filesystem::path, std::string> FolderAndName(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  if (error) folder = absolute.parent_path().lexically_normal();
  return {folder, absolute.filename().string()};
}

// Why two files of a batch cannot both be in it, or an empty text. A file
// given twice would be repaired over itself. Run at once, two files of one
// folder whose back-ups share a stem (or whose names differ only in the
// extension) share the node stage's temporary files ("<stem>NN.$$$"), which
// each job deletes before and after its stage, and may be given the same
// back-up name.
std::string PairRefusal(const std::string& a, const std::string& b, bool at_once) {
  if (job::SameFile(a, b)) return a + " and " + b + " are the same file: give it once.";
  if (!at_once) return "";
  const auto [folder_a, name_a] = FolderAndName(a);
  const auto [folder_b, name_b] = FolderAndName(b);
  if (folder_a != folder_b) return "";
  const std::string stem = settings::BackupStem(name_a);
  if (job::TemporaryNameOf(name_a) == job::TemporaryNameOf(name_b) ||
      (!stem.empty() && stem == settings::BackupStem(name_b))) {
    const std::string shared = stem.empty() ? job::TemporaryNameOf(name_a) : stem + "NN.$$$";
    return a + " and " + b + " would share the node stage's temporary files (" + shared +
           ") when repaired at once: repair them without --jobs, or rename one of them.";
  }
  return "";
}

}  // namespace

int WorseJobExit(int a, int b) { return Severity(b) > Severity(a) ? b : a; }

std::string JobBatchRefusal(const JobBatchOptions& o) {
  if (o.job.action == "merge") return "a merge takes one source and one destination";
  if (!o.job.replace) return "several files are repaired in place only: add --replace";
  if (o.jobs < 1) return "--jobs must be at least 1";
  if (!o.job.report.empty()) {
    return "--report names one file: with several files each job would replace it";
  }
  if (!o.job.map.empty()) return "--map draws one file: not with several files";
  if (o.jobs > 1 && !o.job.log.empty()) {
    return "--log with --jobs would mix the jobs' lines in one file; each job's output is "
           "printed whole instead";
  }
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    for (std::size_t j = i + 1; j < o.files.size(); ++j) {
      std::string refusal = PairRefusal(o.files[i], o.files[j], o.jobs > 1);
      if (!refusal.empty()) return refusal;
    }
  }
  // Each job checks its log again, with its back-up name, before it opens it;
  // here a log that names any file of the batch stops the batch before the
  // first job.
  for (const std::string& file : o.files) {
    const job::JobPathChoice choice{true, !o.job.no_rebuild_nodes, file, "",
                                    settings::FindBackupName(file).path};
    std::string refusal = job::OutputRefusal("--log", o.job.log, choice);
    if (!refusal.empty()) return refusal;
  }
  return "";
}

int RunJobBatch(const JobBatchOptions& options, std::ostream& out, std::ostream& err) {
  JobBatchOptions o = options;
  std::string refusal = JobBatchRefusal(o);
  if (!refusal.empty()) {
    err << "zemdb " << o.job.action << ": " << refusal << "\n";
    return kJobExitRefused;
  }
  std::vector<int> codes(o.files.size(), kNotRun);
  if (o.jobs > 1) {
    if (o.program.empty()) {
      std::error_code ec;
      o.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    RunAtOnce(o, &codes, out, err);
  } else {
    for (std::size_t i = 0; i < o.files.size(); ++i) {
      JobCommandOptions job = o.job;
      job.source = o.files[i];
      job.destination.clear();
      (o.job.json ? err : out) << "==> " << o.files[i] << " <==\n";
      codes[i] = RunJobCommand(job, out, err);
      if (codes[i] == kJobExitCancelled) break;
    }
  }
  int worst = kJobExitOk;
  for (int code : codes) worst = WorseJobExit(worst, code == kNotRun ? kJobExitCancelled : code);
  PrintTable(o.files, codes, worst, o.job.json ? err : out);
  return worst;
}

}  // namespace zem::zemdb
