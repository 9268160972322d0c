#include "job/job_leftovers.h"

#include <dirent.h>

#include <filesystem>
#include <functional>

#include "platform/os/file_hold.h"
#include "platform/os/path_names.h"
#include "settings/backup_name.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;

// The part mkostemp and the copy library fill in: six letters or digits.
bool IsRandomPart(const std::string& text, std::size_t from) {
  if (text.size() != from + 6) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool IsPrefixThenRandom(const std::string& entry, const std::string& prefix) {
  return entry.compare(0, prefix.size(), prefix) == 0 && IsRandomPart(entry, prefix.size());
}

// Removes `path` unless a process holds a lock on it (the pager locks every
// file it has open, a job holds its own) or it is not a regular file.
// Returns false when the file is not to be touched; otherwise true, with a
// reason in *error when it stays.
bool RemoveUnlocked(const std::string& path, std::string* error) {
  switch (os::RemoveUnheldFile(path, error)) {
    case os::Removal::kRemoved:
    case os::Removal::kFailed:
      return true;
    case os::Removal::kAbsent:
    case os::Removal::kHeld:
    case os::Removal::kNotRegular:
      return false;
  }
  return false;
}

// Every file in the folder of `beside` whose name `matches`.
void Scan(const std::string& beside, const std::function<bool(const std::string&)>& matches,
          const JobPathChoice& choice, std::vector<Leftover>* found) {
  const fs::path folder = fs::path(beside).parent_path();
  // Read with readdir, not std::filesystem::directory_iterator: its library
  // constructor is noexcept and allocates, so memory that runs out there
  // ends the program instead of the job. A folder that cannot be read holds
  // nothing to remove.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  try {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || !matches(name)) continue;
      const std::string path = (folder / name).string();
      if (SameFile(path, choice.source) || SameFile(path, choice.destination) ||
          SameFile(path, choice.backup)) {
        continue;
      }
      Leftover leftover{path, ""};
      if (RemoveUnlocked(path, &leftover.error)) found->push_back(std::move(leftover));
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
}

}  // namespace

bool IsStagingNameOf(const std::string& entry, const std::string& result_name) {
  if (result_name.empty()) return false;
  return IsPrefixThenRandom(entry, "." + result_name + ".copy-") ||
         IsPrefixThenRandom(entry, "." + result_name + ".moving-") ||
         IsPrefixThenRandom(entry, result_name + ".lost-");
}

bool IsNodeStageNameOf(const std::string& entry, const std::string& source_name) {
  if (source_name.empty()) return false;
  if (entry == TemporaryNameOf(source_name)) return true;
  const std::string stem = settings::BackupStem(source_name);
  if (stem.empty()) return false;
  const std::string extension = os::NameReturnExtension(source_name);
  for (int number = 1; number <= settings::kLastBackupNumber; ++number) {
    if (entry == TemporaryNameOf(settings::BackupCandidate(stem, number, extension))) return true;
  }
  return false;
}

std::vector<Leftover> RemoveLeftovers(const JobPathChoice& choice) {
  std::vector<Leftover> found;
  const std::string& result = choice.replace ? choice.source : choice.destination;
  if (!result.empty()) {
    const std::string result_name = os::NameReturnFile(result);
    Scan(
        result, [&](const std::string& e) { return IsStagingNameOf(e, result_name); }, choice,
        &found);
  }
  if (choice.rebuild_nodes && !choice.source.empty()) {
    const std::string source_name = os::NameReturnFile(choice.source);
    Scan(
        choice.source, [&](const std::string& e) { return IsNodeStageNameOf(e, source_name); },
        choice, &found);
  }
  return found;
}

}  // namespace zem::job
