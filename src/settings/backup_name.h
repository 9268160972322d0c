// Back-up names for Replace jobs: the source is kept in its own folder under
// a free name made of the first six bytes of its stem (whole characters), a
// two-digit number and its extension (clients.dat -> client01.dat,
// client02.dat, ...).
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/control_view.h"

namespace zem::settings {

inline constexpr std::size_t kBackupStemLength = 6;
inline constexpr int kLastBackupNumber = 99;

// The stem of the back-up names for the file name `file_name` (no folder):
// the name without its extension, cut to its first 6 bytes, then filled up to
// 6 with "0" when shorter. A name in UTF-8 is cut between characters: a
// character that does not fit whole is left out, and "0" fills its place
// ("Köööö kunden" -> "Köö0"); a name that is not UTF-8 is cut at the byte.
// Letters keep their case. Empty when the name has no stem; no back-up name
// can be formed then.
std::string BackupStem(const std::string& file_name);

// Back-up candidate `number` (1 to 99): the stem, the number in two digits, a
// point and the extension ("client", 3, "dat" -> "client03.dat"; an empty
// extension leaves the name ending in the point).
std::string BackupCandidate(const std::string& stem, int number, const std::string& extension);

// True when anything exists under `path`: a file, a folder, or a symbolic
// link even if it leads nowhere. A failed query counts as nothing there.
bool PathTaken(const std::string& path);

struct BackupProposal {
  std::string path;  // full path: the source's folder with `name` appended
  std::string name;  // file name without folder
};

// The first candidate for `source_path` under which nothing exists in the
// source's folder; when all 99 are taken, the 99th, although it exists. Both
// fields are empty when the source's file name has no stem.
BackupProposal FindBackupName(const std::string& source_path);

// Proposes a back-up name for SourcePath: sets BackupPath and BackupName
// (both empty when no name can be formed) and shows BackupName in the
// IDC_TARGET field of the configuration dialog `window`.
void MakeBackupName(os::ControlView& window);

}  // namespace zem::settings
