// What the kill, I/O-fault and power-loss trials share: the job kinds they
// run, the two databases every trial starts from, and the check that a
// disturbed job left the operator's records whole under the operator's names.
#pragma once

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
};

void PrintTo(const JobKind& kind, std::ostream* out);

// `ACTION SOURCE (DEST | --replace)` in `folder`.
std::vector<std::string> JobArguments(const JobKind& kind, const std::filesystem::path& folder);

// The dump of `path`, or "" when it is absent or not wholly readable. The
// trials meet the same few files again and again: the last few are
// remembered by their bytes and dumped once.
std::string DumpOf(const std::filesystem::path& path);

// The two databases every trial starts from, made once in a folder of their
// own: SOURCE and DEST (another seed), each with a fifth of its records
// deleted so that the jobs meet free nodes.
class TrialDatabases {
 public:
  TrialDatabases(long source_records, long dest_records);

  // False, and the test has failed, when they could not be made.
  bool ok() const { return !source_dump_.empty() && !dest_dump_.empty(); }
  const std::string& source_dump() const { return source_dump_; }
  const std::string& dest_dump() const { return dest_dump_; }
  std::string File(const std::string& name) const { return folder_.File(name); }

  // A fresh folder `name` holding SOURCE, and DEST when the kind starts with one.
  std::filesystem::path LayOut(const JobKind& kind, const std::string& name) const;

 private:
  os::testing::TestFolder folder_;
  std::string source_dump_;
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
