#include "job/job_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/os/path_names.h"

namespace zem::job {

std::string TemporaryNameOf(const std::string& path) {
  std::string temporary = path;
  os::NameStripExtension(temporary);
  os::NameAppendExtension(temporary, "$$$");
  return temporary;
}

namespace {

// The path with its existing folders' links resolved and "." / ".." / "//"
// folded, so that two spellings of a file not yet created compare equal.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal() : resolved;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b || Resolved(a) == Resolved(b)) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string TemporaryNameCollision(const JobPathChoice& choice) {
  if (!choice.rebuild_nodes) return "";
  // With Replace the node stage works on the back-up, under its new name.
  const std::string& rebuilt = choice.replace ? choice.backup : choice.source;
  if (rebuilt.empty()) return "";
  const std::string temporary = TemporaryNameOf(rebuilt);
  auto refusal = [&](const std::string& what, const std::string& path) {
    return "The temporary file " + temporary + " would be the " + what + " " + path +
           ": rename the file so that its extension is not \"$$$\".";
  };
  if (SameFile(temporary, choice.source)) return refusal("source", choice.source);
  if (choice.replace) {
    if (SameFile(temporary, choice.backup)) return refusal("back-up", choice.backup);
  } else if (SameFile(temporary, choice.destination)) {
    return refusal("destination", choice.destination);
  }
  return "";
}

namespace {

// The peak, in quarters of the source's size: the temporary file (one size),
// the new result written beside it (one size) and the sort runs spilled on
// the way (measured at up to a fifth of the size on top), rounded up. A
// fixed margin covers headers and small files.
constexpr int64_t kRoomQuarters = 9;
constexpr int64_t kRoomMargin = int64_t{1} << 20;

}  // namespace

int64_t RoomNeeded(int64_t source_bytes, int64_t merged_destination_bytes) {
  return (source_bytes + 3) / 4 * kRoomQuarters + std::max<int64_t>(merged_destination_bytes, 0) +
         kRoomMargin;
}

}  // namespace zem::job
