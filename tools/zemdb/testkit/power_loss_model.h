// Test support: records the file calls of a job in one folder and models
// what a power loss at any moment of it could leave there.
//
// The model is that of ext4 with its default options, taken conservatively:
// - a file's writes are durable only after an fsync or fdatasync of it (both
//   make its data and its size growth durable); until then a power loss may
//   keep none, some or all of them: tried are the first half (the last one
//   kept possibly torn) and, as write-back need not follow the order of the
//   writes, the second half without the first;
// - a name change (a new file's name, a rename, an unlink) is durable only
//   after a sync of the folder; until then a power loss may keep any prefix of
//   the folder's name changes, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/file_io.h"

namespace zem::zemdb {

// One recorded call that changes what a power loss can leave.
struct FileOp {
  enum Kind { kWrite, kSyncFile, kCreate, kRename, kRemove, kSyncFolder };
  Kind kind = kWrite;
  int file = -1;        // kWrite, kSyncFile, kCreate: the model's file (inode)
  std::string name;     // kCreate, kRename (from), kRemove
  std::string to;       // kRename
  uint64_t offset = 0;  // kWrite
  std::string bytes;    // kWrite
  int call = 0;         // its number among all the calls recorded, from 1

  // A call before which a power loss is tried: a sync, a rename or a remove.
  bool IsBoundary() const { return kind != kWrite && kind != kCreate; }
};

// A folder as a power loss could leave it: each name and its file's bytes.
struct CrashState {
  std::string label;  // how the pending changes were cut
  std::map<std::string, std::string> files;
};

// One folder's files, each with its durable bytes and its writes since its
// last sync, and the folder's durable names with its name changes since
// its last sync.
class PowerLossModel {
 public:
  // A file present before the job: its name and bytes are durable.
  void AddDurableFile(const std::string& name, std::string bytes);

  // A new file without a name yet; its number.
  int NewFile();
  // The file that `name` names now, or -1.
  int FileOf(const std::string& name) const;

  void Apply(const FileOp& op);
  // `op` in words, its file named by its current names.
  std::string Describe(const FileOp& op) const;

  // The states a power loss at this moment could leave: each cut of the
  // pending writes (none; the first half; the first half and half of the
  // next, torn; the second half; all), the same for every file, with each
  // prefix of the folder's pending name changes (none ... all). The first is
  // only what is durable, the last what a kill would leave.
  std::vector<CrashState> CrashStates() const;

 private:
  enum class WriteCut { kNone, kFirstHalf, kTorn, kSecondHalf, kAll };
  struct File {
    std::string durable;
    std::vector<FileOp> pending;  // writes since the last sync, in order
  };

  std::string Contents(const File& file, WriteCut cut) const;
  CrashState State(std::string label, WriteCut cut, std::size_t name_changes) const;

  std::vector<File> files_;
  std::map<std::string, int> durable_names_;
  std::map<std::string, int> names_;   // as the running job sees them
  std::vector<FileOp> pending_names_;  // since the folder's last sync, in order
};

// Replays `ops` from `start` and calls `visit` with every state a power loss
// could leave just before each boundary call and at the end, and with the
// moment in words ("before call 47, the rename of a to b"). Returns the
// number of moments tried.
int ForEachCrashState(
    PowerLossModel start, const std::vector<FileOp>& ops,
    const std::function<void(const std::string& moment, const CrashState& state)>& visit);

// Records the calls of the file layer that touch `folder` (thread-safe),
// in the order they succeeded. Unnamed scratch files (O_TMPFILE) are left
// out; a call it cannot model (O_TRUNC, a name change in another folder,
// a write to a descriptor it does not know) is listed in unmodelled().
class IoRecorder : public os::IoHook {
 public:
  // `start`: the folder as it was before the job.
  IoRecorder(const std::string& folder, PowerLossModel start);

  int Before(const os::IoEvent& event) override;
  void After(const os::IoEvent& event) override;

  // Valid once the job has ended.
  const std::vector<FileOp>& ops() const { return ops_; }
  int calls() const { return calls_; }
  const std::vector<std::string>& unmodelled() const { return unmodelled_; }
  // The model as the job left it.
  const PowerLossModel& final_model() const { return live_; }

 private:
  // The name of `path` inside the folder, or "" when it lies elsewhere.
  std::string NameIn(const std::string& path) const;
  void Record(FileOp op);

  // The steps of After, each called with mutex_ held. TrackOpen maps a new descriptor to its
  // model file, recording the file's creation when it is new; the others fill `op` with the
  // call's operation and return false when the call touches nothing the model follows.
  void TrackOpen(const os::IoEvent& event);
  bool DescriptorOp(const os::IoEvent& event, FileOp* op);  // a write or a file sync
  bool RenameOp(const os::IoEvent& event, FileOp* op);
  bool RemoveOp(const os::IoEvent& event, FileOp* op);
  bool FolderSyncOp(const os::IoEvent& event, FileOp* op);

  std::mutex mutex_;
  std::string folder_;
  PowerLossModel live_;
  std::map<int, int> descriptors_;  // descriptor -> model file; -1 a scratch file
  std::vector<FileOp> ops_;
  int calls_ = 0;
  std::vector<std::string> unmodelled_;
};

}  // namespace zem::zemdb
