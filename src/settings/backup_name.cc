#include "settings/backup_name.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "platform/os/path_names.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"

namespace zem::settings {

namespace {

// The length of the UTF-8 sequence that `lead` starts; 0 when `lead` cannot
// start one (a continuation byte or a byte never used).
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// True when `text` is made of whole UTF-8 sequences (lead and continuation
// bytes; overlong and surrogate forms are not told apart).
bool IsUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(static_cast<unsigned char>(text[at]));
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if (!IsContinuation(static_cast<unsigned char>(text[at + i]))) return false;
    }
    at += length;
  }
  return true;
}

// The longest head of the UTF-8 text `text` of at most `limit` bytes that
// ends on a character boundary.
std::size_t CutOnCharacter(const std::string& text, std::size_t limit) {
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t length = SequenceLength(static_cast<unsigned char>(text[cut]));
    if (cut + length > limit) break;
    cut += length;
  }
  return cut;
}

}  // namespace

std::string BackupStem(const std::string& file_name) {
  std::string stem = file_name;
  os::NameStripExtension(stem);
  if (stem.empty()) return stem;
  // A name in UTF-8 is cut between characters, so that the back-up name is
  // one the file dialogs and the log show as typed; other names are cut at
  // the byte.
  if (stem.size() > kBackupStemLength && IsUtf8(stem)) {
    stem.resize(CutOnCharacter(stem, kBackupStemLength));
  }
  stem.resize(kBackupStemLength, '0');
  return stem;
}

std::string BackupCandidate(const std::string& stem, int number, const std::string& extension) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  return stem + digits + "." + extension;
}

bool PathTaken(const std::string& path) {
  // lstat looks at a link itself, so a dangling one still counts.
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

BackupProposal FindBackupName(const std::string& source_path) {
  const std::string file_name = os::NameReturnFile(source_path);
  const std::string stem = BackupStem(file_name);
  if (stem.empty()) return {};
  const std::string extension = os::NameReturnExtension(file_name);
  std::string folder = source_path;
  os::NameStripFile(folder);

  BackupProposal proposal;
  for (int number = 1; number <= kLastBackupNumber; ++number) {
    proposal.name = BackupCandidate(stem, number, extension);
    proposal.path = folder;
    os::NameAppendFile(proposal.path, proposal.name);
    // When the loop runs out instead, the proposal still holds candidate 99.
    if (!PathTaken(proposal.path)) break;
  }
  return proposal;
}

void MakeBackupName(os::ControlView& window) {
  BackupProposal proposal = FindBackupName(SourcePath);
  // Both are set even when empty, so no earlier proposal survives.
  BackupPath = std::move(proposal.path);
  BackupName = std::move(proposal.name);
  window.SetText(res::IDC_TARGET, BackupName);
}

}  // namespace zem::settings
