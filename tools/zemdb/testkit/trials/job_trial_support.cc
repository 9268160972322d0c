/*
 * Sets up trials of disturbed jobs and judges what they leave behind. The databases are generated
 * once, and each trial works on its own copies in a fresh folder. Afterwards the files are turned
 * into text dumps and compared with the expected ones, so records count and not file layout. A
 * file that does not dump is represented by a fingerprint of its bytes, which lets a damaged
 * source be recognised as unchanged. An empty dump means that the file is absent.
 */
#include "tools/zemdb/testkit/trials/job_trial_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>

#include "platform/btree/error_codes.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"

namespace zem::zemdb::trials {

namespace fs = std::filesystem;

// How DumpOf begins the fingerprint of a file that does not read whole.
constexpr char kUnreadable[] = "unreadable: ";

// GoogleTest finds this through argument-dependent lookup and shows the kind's name for a test
// parameter instead of its raw bytes.
void PrintTo(const JobKind& kind, std::ostream* out) { *out << kind.name; }

pid_t StartZemdb(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = "zemdb";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  // execv takes pointers to mutable characters, hence the copies. They are complete before a
  // pointer is taken, as growing the vector could move the strings.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // The arguments are built before the fork, so the child only makes system calls. If execv fails
  // it ends with 127 through _exit, which skips the exit handlers and unflushed buffers inherited
  // from the parent.
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> JobArguments(const JobKind& kind, const fs::path& folder) {
  return {kind.action, (folder / kSource).string(),
          kind.replace ? "--replace" : (folder / kDest).string()};
}

std::string DumpOf(const fs::path& path) {
  if (!fs::exists(path)) return "";
  constexpr std::size_t kRemembered = 8;
  // Shared by all calls without a lock, so calls must not overlap. A hit does not move its entry:
  // the one added first is dropped first.
  static std::vector<std::pair<std::string, std::string>> known;  // bytes, dump
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  for (const auto& [known_bytes, dump] : known) {
    if (known_bytes == bytes) return dump;
  }
  std::ostringstream out, err;
  std::string dump = Dump(path.string(), DumpOptions{}, out, err) == 0 ? out.str() : "";
  // A failed dump and an empty one both end here, so an existing file does not give the "" that
  // means absent. The text needs at most 12 + 20 + 13 + 16 characters and a terminator, 62 of the
  // 80.
  if (dump.empty()) {
    char fingerprint[80];
    std::snprintf(fingerprint, sizeof fingerprint, "%s%zu bytes, hash %016zx", kUnreadable,
                  bytes.size(), std::hash<std::string>{}(bytes));
    dump = fingerprint;
  }
  if (known.size() == kRemembered) known.erase(known.begin());
  known.emplace_back(std::move(bytes), dump);
  return dump;
}

bool Readable(const std::string& dump) { return !dump.empty() && dump.rfind(kUnreadable, 0) != 0; }

TrialDatabases::TrialDatabases(long source_records, long dest_records) {
  if (!folder_.ok()) return;
  GenOptions options;
  options.records = source_records;
  options.delete_fraction = 0.2;
  options.keep_records = false;
  GenResult result;
  std::string error;
  if (Generate(File("source.dat"), options, &result, &error) != btree::kOk) {
    ADD_FAILURE() << "cannot make the source: " << error;
    return;
  }
  // Only the count and the seed change; the deleted fraction carries over. A return before the
  // dumps are taken leaves them empty, which makes ok() false.
  options.records = dest_records;
  options.seed = 7;
  if (Generate(File("dest.dat"), options, &result, &error) != btree::kOk) {
    ADD_FAILURE() << "cannot make DEST: " << error;
    return;
  }
  // The damaged source: the leaf chain cut at a leaf inside the file, every
  // record left in place.
  fs::copy_file(File("source.dat"), File("damaged.dat"));
  DamageOptions damage;
  damage.kind = DamageKind::kBreakChain;
  DamageReport report;
  if (Damage(File("damaged.dat"), damage, &report, &error) != btree::kOk) {
    ADD_FAILURE() << "cannot damage the source: " << error;
    return;
  }
  source_dump_ = DumpOf(File("source.dat"));
  damaged_dump_ = DumpOf(File("damaged.dat"));
  dest_dump_ = DumpOf(File("dest.dat"));
  if (!ok()) ADD_FAILURE() << "the trial databases do not dump";
}

fs::path TrialDatabases::LayOut(const JobKind& kind, const std::string& name) const {
  fs::path folder = fs::path(File("run")) / name;
  // Clears what an earlier trial of this name left: copy_file fails on an existing file, and an
  // old back-up would be judged as this job's.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(File(kind.damaged_source ? "damaged.dat" : "source.dat"), folder / kSource);
  if (kind.dest_exists) fs::copy_file(File("dest.dat"), folder / kDest);
  return folder;
}

namespace {

// "data.dat (absent)", "data.dat (8192 bytes, unreadable)", "dest.dat (250
// records, DEST's old records)", ...: what a name holds, for a fault's message.
std::string Holding(const fs::path& folder, const char* name, const Expected& e) {
  const fs::path path = folder / name;
  if (!fs::exists(path)) return std::string(name) + " (absent)";
  const std::string dump = DumpOf(path);
  // Comes before the unreadable test, because the expected dump of a damaged source can itself be
  // a fingerprint.
  if (dump == e.source) return std::string(name) + " (the source as it was)";
  if (dump.rfind(kUnreadable, 0) == 0) {
    return std::string(name) + " (" + std::to_string(fs::file_size(path)) + " bytes, unreadable)";
  }
  const auto records = std::count(dump.begin(), dump.end(), '\n');
  const char* what = dump == e.source   ? "the source's records"
                     : dump == e.dest   ? "DEST's old records"
                     : dump == e.result ? "the result"
                                        : "other records";
  return std::string(name) + " (" + std::to_string(records) + " records, " + what + ")";
}

}  // namespace

std::vector<std::string> OperatorDataFaults(const JobKind& kind, const fs::path& folder,
                                            const Expected& e) {
  std::vector<std::string> faults;
  auto holding = [&](const char* name) { return Holding(folder, name, e); };
  const std::string source = DumpOf(folder / kSource);
  if (kind.replace) {
    const std::string backup = DumpOf(folder / kBackup);
    // One place is enough: a missing source is no fault while the back-up holds the originals, but
    // the result in place without a back-up is.
    if (source != e.source && backup != e.source) {
      faults.push_back("the original records are lost: " + holding(kSource) + ", " +
                       holding(kBackup));
    }
    if (fs::exists(folder / kSource) && source != e.source && source != e.result) {
      faults.push_back("neither the original records nor the result: " + holding(kSource));
    }
    // Checked on its own, so a partial back-up is a fault even while the source is still intact.
    if (fs::exists(folder / kBackup) && backup != e.source) {
      faults.push_back("a back-up without the original records: " + holding(kBackup));
    }
  } else {
    if (source != e.source) faults.push_back("the source changed: " + holding(kSource));
    const std::string dest = DumpOf(folder / kDest);
    // A missing DEST dumps as "" and so is a fault where one existed before. A new DEST, checked
    // next, may be missing but not unfinished.
    if (kind.dest_exists && dest != e.dest && dest != e.result) {
      faults.push_back("neither DEST's old records nor the merged result: " + holding(kDest));
    }
    if (!kind.dest_exists && fs::exists(folder / kDest) && dest != e.result) {
      faults.push_back("DEST is there but is not the finished result: " + holding(kDest));
    }
  }
  return faults;
}

}  // namespace zem::zemdb::trials
