// What the kill, I/O-fault and power-loss trials share: the job kinds they
// run, the two databases every trial starts from, and the check that a
// disturbed job left the operator's records whole under the operator's names.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/os_test_support.h"

namespace zem::zemdb::trials {

// The names the operator owns in a trial's folder.
inline constexpr char kSource[] = "data.dat";
inline constexpr char kBackup[] = "data0001.dat";  // the first back-up name of kSource
inline constexpr char kDest[] = "dest.dat";

struct JobKind {
  const char* name;    // test name
  const char* action;  // "rebuild", "compact" or "merge"
  bool replace;        // --replace; otherwise SOURCE DEST
  bool dest_exists;    // DEST holds a database before the job
  // SOURCE's leaf chain is broken short of its end (every record still in
  // its leaf): a Compact must read every node to keep them all.
  bool damaged_source = false;
};

void PrintTo(const JobKind& kind, std::ostream* out);

// Starts `program ARGS...` (argv[0] "zemdb") as a child process with its
// output discarded; its process id.
pid_t StartZemdb(const char* program, const std::vector<std::string>& args);

// `ACTION SOURCE (DEST | --replace)` in `folder`.
std::vector<std::string> JobArguments(const JobKind& kind, const std::filesystem::path& folder);

// The dump of `path`; for a file that does not read whole, a line naming its
// size and a hash of its bytes ("unreadable: ..."), which tells one damaged
// file from another; "" when it is absent. The trials meet the same few
// files again and again: the last few are remembered by their bytes and
// dumped once.
std::string DumpOf(const std::filesystem::path& path);

// True when `dump` (from DumpOf) holds records: the file read whole.
bool Readable(const std::string& dump);

// The two databases every trial starts from, made once in a folder of their
// own: SOURCE and DEST (another seed), each with a fifth of its records
// deleted so that the jobs meet free nodes.
class TrialDatabases {
 public:
  TrialDatabases(long source_records, long dest_records);

  // False, and the test has failed, when they could not be made.
  bool ok() const { return !source_dump_.empty() && !dest_dump_.empty(); }
  // SOURCE's records: what a rebuild or compact of either source keeps.
  const std::string& source_dump() const { return source_dump_; }
  // What the source's name holds before a job of `kind`: the records, or the
  // damaged file's fingerprint.
  const std::string& SourceBefore(const JobKind& kind) const {
    return kind.damaged_source ? damaged_dump_ : source_dump_;
  }
  const std::string& dest_dump() const { return dest_dump_; }
  std::string File(const std::string& name) const { return folder_.File(name); }

  // A fresh folder `name` holding SOURCE, and DEST when the kind starts with one.
  std::filesystem::path LayOut(const JobKind& kind, const std::string& name) const;

 private:
  os::testing::TestFolder folder_;
  std::string source_dump_;
  std::string damaged_dump_;
  std::string dest_dump_;
};

// What the operator's names must hold after a disturbed job, as dumps.
struct Expected {
  std::string source;  // the source's records
  std::string dest;    // DEST's records before a merge
  std::string result;  // what the undisturbed job left under its result's name
};

// What the operator's names in `folder` lost or hold wrongly after a job of
// `kind` that was disturbed at any moment; empty when all is whole:
// - with --replace, the source's name or its back-up's holds the original
//   records, and whichever is present holds them or the result;
// - otherwise the source is untouched, and DEST holds its old records or the
//   result (a new DEST: is absent or the result).
std::vector<std::string> OperatorDataFaults(const JobKind& kind,
                                            const std::filesystem::path& folder,
                                            const Expected& expected);

}  // namespace zem::zemdb::trials
