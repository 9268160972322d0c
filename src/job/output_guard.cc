#include "job/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "job/job_leftovers.h"
#include "platform/btree/file_format.h"
#include "platform/btree/header.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;

// The links a path is followed through before it counts as a loop.
constexpr int kMaxLinkHops = 40;

// Where `path` leads when it is a symbolic link, followed to its end even
// when that end does not exist yet (a write through a dangling link creates
// the file it names); `path` itself otherwise.
std::string LinkTarget(const std::string& path) {
  fs::path at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(at, error)) break;
    fs::path next = fs::read_symlink(at, error);
    if (error) break;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at.string();
}

// The folder that holds `path`, its links resolved.
fs::path FolderOf(const std::string& path) {
  std::error_code error;
  const fs::path folder = fs::absolute(path, error).parent_path();
  const fs::path resolved = fs::weakly_canonical(folder, error);
  return error ? folder.lexically_normal() : resolved;
}

bool SameFolder(const std::string& a, const std::string& b) { return FolderOf(a) == FolderOf(b); }

// "<result>.lost", "<result>.lost.2", ..: the names the lost-and-found file
// takes beside the result.
bool IsLostAndFoundNameOf(const std::string& entry, const std::string& result_name) {
  const std::string base = result_name + ".lost";
  if (result_name.empty() || entry.compare(0, base.size(), base) != 0) return false;
  if (entry.size() == base.size()) return true;
  if (entry[base.size()] != '.' || entry.size() == base.size() + 1) return false;
  for (std::size_t i = base.size() + 1; i < entry.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

enum class Content { kAbsent, kOther, kDatabase, kUnreadable };

// What lies under `path`: nothing, a database, something else (a text file,
// a folder, a device), or a regular file that cannot be read.
Content ContentOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Content::kAbsent : Content::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return Content::kOther;
  // Non-blocking: the file may have been swapped for a pipe since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Content::kUnreadable;
  std::array<uint8_t, btree::kHdrMagic + sizeof(btree::kMagic)> head{};
  std::size_t got = 0;
  bool failed = false;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (failed) return Content::kUnreadable;
  return got == head.size() && btree::HasMagic(head.data()) ? Content::kDatabase : Content::kOther;
}

constexpr char kChoose[] = ": choose another file.";

// `output` (or the file its link leads to, `target`) is one of the job's
// own files: the source, the destination, the back-up or the node stage's
// temporary file. The refusal, or empty.
std::string RoleRefusal(const std::string& what, const std::string& output,
                        const std::string& target, const JobPathChoice& job) {
  const auto names = [&](const std::string& file) {
    return SameFile(output, file) || SameFile(target, file);
  };
  struct Role {
    const char* name;
    const std::string& path;
    bool applies;
  };
  const Role roles[] = {
      {"source", job.source, true},
      {"destination", job.destination, !job.replace},
      {"back-up", job.backup, job.replace},
  };
  for (const Role& role : roles) {
    if (role.applies && names(role.path)) {
      return what + " names the " + role.name + " " + role.path + kChoose;
    }
  }
  const std::string& rebuilt = job.replace ? job.backup : job.source;
  if (job.rebuild_nodes && !rebuilt.empty()) {
    const std::string temporary = TemporaryNameOf(rebuilt);
    if (names(temporary)) {
      return what + " names the node stage's temporary file " + temporary +
             ", which the job deletes" + kChoose;
    }
  }
  return "";
}

// `output` or `target` has a name the job gives its own files beside the
// source and the result (lost and found, staging, node stage). The refusal,
// or empty.
std::string OwnNameRefusal(const std::string& what, const std::string& output,
                           const std::string& target, const JobPathChoice& job) {
  const std::string& result = job.replace ? job.source : job.destination;
  const std::string result_name = result.empty() ? "" : fs::path(result).filename().string();
  const std::string source_name =
      job.source.empty() ? "" : fs::path(job.source).filename().string();
  for (const std::string& path : {output, target}) {
    const std::string name = fs::path(path).filename().string();
    if (!result.empty() && SameFolder(path, result)) {
      if (IsLostAndFoundNameOf(name, result_name)) {
        return what + " " + output + " is where the job keeps the lost-and-found records of " +
               result + kChoose;
      }
      if (IsStagingNameOf(name, result_name)) {
        return what + " " + output + " has the name of a temporary file of the job, which it " +
               "deletes" + kChoose;
      }
    }
    if (job.rebuild_nodes && !source_name.empty() && SameFolder(path, job.source) &&
        IsNodeStageNameOf(name, source_name)) {
      return what + " " + output + " has the name of a node stage's temporary file, which the " +
             "job deletes" + kChoose;
    }
  }
  return "";
}

// `output` holds a database, or cannot be read to tell. The refusal, or empty.
std::string ContentRefusal(const std::string& what, const std::string& output) {
  switch (ContentOf(output)) {
    case Content::kDatabase:
      return what + " names " + output + ", a database file" + kChoose;
    case Content::kUnreadable:
      return what + " names " + output +
             ", which cannot be read to make sure that it is no database" + kChoose;
    case Content::kAbsent:
    case Content::kOther:
      break;
  }
  return "";
}

}  // namespace

std::string OutputRefusal(const std::string& what, const std::string& output,
                          const JobPathChoice& job) {
  if (output.empty()) return "";
  const std::string target = LinkTarget(output);
  std::string refusal = RoleRefusal(what, output, target, job);
  if (refusal.empty()) refusal = OwnNameRefusal(what, output, target, job);
  if (refusal.empty()) refusal = ContentRefusal(what, output);
  return refusal;
}

}  // namespace zem::job
