// What the fuzz targets share: a scratch folder of the process for the files
// an input becomes, a reset of the job's channel between inputs, and the
// judgement of a file's Verify findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zem::fuzz {

// Inputs above these sizes are cut: a run must never stall on one input.
inline constexpr std::size_t kMaxFileInput = 64 * 1024;  // header region and 56 nodes
inline constexpr std::size_t kMaxTextInput = 4 * 1024;

// A folder of this process, made at the first call and removed with
// everything in it when the process exits. It lies under $TMPDIR when that
// is set (./dev.sh fuzz sets it, and removes it after a crash too), else
// under /dev/shm when present (tmpfs: the engine's syncs cost nothing), else
// under /tmp.
const std::string& ScratchDir();

// The path of `name` in the scratch folder.
std::string ScratchPath(const std::string& name);

// Writes `size` bytes to `path`, replacing the file; traps when it cannot
// (the target would test nothing).
void WriteInputFile(const std::string& path, const uint8_t* data, std::size_t size);

// Removes a scratch file, if present.
void RemoveFile(const std::string& path);

// Frees what the previous input left in the job's channel (log lines, the
// cancel flag), so that every input starts from the same state.
void ResetChannel();

// A file opened read-only and verified.
struct FileCheck {
  bool opened = false;
  // The open failed only because a table description that the leaves hold is
  // broken and no mirror has it: a matter of the file's contents (a rebuild
  // carries a damaged row over), and the file cannot be verified.
  bool catalog_broken = false;
  // Verify's findings, or one line naming the open's error.
  std::vector<std::string> findings;

  bool clean() const { return opened && findings.empty(); }
};
FileCheck CheckFile(const std::string& path);

// True for a finding about the file's structure (header, tree, leaf chain,
// free list, catalog mirror), false for one about its contents (records,
// index entries against their records, catalog rows, the header's record
// count and next record number, which count what the records are):
// contents come over from a damaged source as they are, a structure is made
// anew by whoever writes the file.
bool IsStructuralFinding(const std::string& finding);

// Traps, printing `what` and the findings first.
[[noreturn]] void Fault(const char* what, const std::vector<std::string>& findings = {});

}  // namespace zem::fuzz

// The entry point of every target (libFuzzer's, or replay_main.cc's).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
