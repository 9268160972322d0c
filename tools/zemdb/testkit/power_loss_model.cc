/*
 * Replays file operations on an in-memory folder and works out what it could hold if power failed
 * at a given moment. The model keeps durable bytes and names, with the writes and name changes
 * still pending on top of them. A sync folds pending changes into the durable part; a crash state
 * is the durable part plus a chosen share of the pending one. The recorder turns hooked I/O calls
 * into operations, using a live model to match names to file numbers. Operations refer to files by
 * number, so a replay must start from the model the recording started from.
 */
#include "tools/zemdb/testkit/power_loss_model.h"

#include <fcntl.h>

#include <filesystem>
#include <utility>

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;

// A torn write keeps whole sectors: the first half of its bytes, rounded
// down to 512.
constexpr std::size_t kSector = 512;

// Applies only the first `length` bytes of the write. The resize must come first, as replace
// throws when the offset lies past the end. The gap reads as zeros: 10 bytes at offset 4096 of a
// 100-byte file give 4106 bytes, zero from 100 to 4095.
void ApplyWrite(std::string* data, const FileOp& write, std::size_t length) {
  const std::size_t end = std::size_t(write.offset) + length;
  if (data->size() < end) data->resize(end, '\0');
  data->replace(std::size_t(write.offset), length, write.bytes, 0, length);
}

void ApplyNameChange(std::map<std::string, int>* names, const FileOp& op) {
  switch (op.kind) {
    case FileOp::kCreate:
      (*names)[op.name] = op.file;
      break;
    case FileOp::kRename: {
      auto from = names->find(op.name);
      if (from == names->end()) break;
      const int file = from->second;
      // The old name goes before the new one is set, so renaming a name to itself keeps the file.
      names->erase(from);
      (*names)[op.to] = file;  // replaces whatever `to` named
      break;
    }
    case FileOp::kRemove:
      // Only the name goes: the file's slot in files_ stays, since the durable names may still
      // lead to it.
      names->erase(op.name);
      break;
    default:
      break;
  }
}

}  // namespace

void PowerLossModel::AddDurableFile(const std::string& name, std::string bytes) {
  files_.push_back(File{std::move(bytes), {}});
  durable_names_[name] = names_[name] = int(files_.size()) - 1;
}

int PowerLossModel::NewFile() {
  files_.emplace_back();
  return int(files_.size()) - 1;
}

int PowerLossModel::FileOf(const std::string& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? -1 : it->second;
}

void PowerLossModel::Apply(const FileOp& op) {
  // A replay meets the files made while recording as they were created.
  if (op.file >= int(files_.size())) files_.resize(std::size_t(op.file) + 1);
  switch (op.kind) {
    case FileOp::kWrite:
      files_[std::size_t(op.file)].pending.push_back(op);
      break;
    case FileOp::kSyncFile: {
      File& file = files_[std::size_t(op.file)];
      file.durable = Contents(file, WriteCut::kAll);
      file.pending.clear();
      break;
    }
    case FileOp::kCreate:
    case FileOp::kRename:
    case FileOp::kRemove:
      // Once the starting files are added, names_ equals durable_names_ with pending_names_
      // applied in order, so both change together here.
      ApplyNameChange(&names_, op);
      pending_names_.push_back(op);
      break;
    case FileOp::kSyncFolder:
      // Names become durable here, bytes do not: a file created and written but never synced can
      // be left under its name with no bytes.
      durable_names_ = names_;
      pending_names_.clear();
      break;
  }
}

std::string PowerLossModel::Describe(const FileOp& op) const {
  auto named = [this](int file) {
    std::string names;
    for (const auto& [name, f] : names_) {
      if (f == file) names += (names.empty() ? "" : ", ") + name;
    }
    return "file #" + std::to_string(file) + " (" + (names.empty() ? "no name" : names) + ")";
  };
  switch (op.kind) {
    case FileOp::kWrite:
      return "write to " + named(op.file);
    case FileOp::kSyncFile:
      return "sync of " + named(op.file);
    case FileOp::kCreate:
      return "creation of " + op.name;
    case FileOp::kRename:
      return "rename of " + op.name + " to " + op.to;
    case FileOp::kRemove:
      return "removal of " + op.name;
    case FileOp::kSyncFolder:
      return "sync of the folder";
  }
  return "";
}

// Applies the pending writes with indexes in [first, end) in order, so the later one wins where
// two overlap. With five pending, the first half is writes 0 and 1, the torn cut adds part of
// write 2, and the second half is writes 2 to 4. With one pending, the first half is empty.
std::string PowerLossModel::Contents(const File& file, WriteCut cut) const {
  std::string data = file.durable;
  const std::size_t n = file.pending.size();
  std::size_t first = 0, end = n;  // the pending writes kept whole
  switch (cut) {
    case WriteCut::kNone:
      end = 0;
      break;
    case WriteCut::kFirstHalf:
    case WriteCut::kTorn:
      end = n / 2;
      break;
    case WriteCut::kSecondHalf:
      first = n / 2;
      break;
    case WriteCut::kAll:
      break;
  }
  for (std::size_t i = first; i < end; ++i) {
    ApplyWrite(&data, file.pending[i], file.pending[i].bytes.size());
  }
  if (cut == WriteCut::kTorn && end < n) {
    const FileOp& torn = file.pending[end];
    // Evaluated left to right: 3000 bytes halve to 1500 and round down to 1024, while a write
    // under 1024 bytes adds none of its bytes.
    ApplyWrite(&data, torn, torn.bytes.size() / 2 / kSector * kSector);
  }
  return data;
}

CrashState PowerLossModel::State(std::string label, WriteCut cut, std::size_t name_changes) const {
  std::map<std::string, int> names = durable_names_;
  for (std::size_t i = 0; i < name_changes; ++i) ApplyNameChange(&names, pending_names_[i]);
  CrashState state{std::move(label), {}};
  // Walks names, not files: a file without a name in this state is left out, and one whose removal
  // was not kept still appears with its bytes.
  for (const auto& [name, file] : names) {
    state.files[name] = Contents(files_[std::size_t(file)], cut);
  }
  return state;
}

std::vector<CrashState> PowerLossModel::CrashStates() const {
  static const struct {
    WriteCut cut;
    const char* label;
  } kCuts[] = {
      {WriteCut::kNone, "no pending write"},
      {WriteCut::kFirstHalf, "the first half of each file's pending writes"},
      {WriteCut::kTorn, "the first half of each file's pending writes and the next one torn"},
      {WriteCut::kSecondHalf, "the second half of each file's pending writes, not the first"},
      {WriteCut::kAll, "every pending write"},
  };
  const std::size_t n = pending_names_.size();
  std::vector<CrashState> states;
  for (const auto& cut : kCuts) {
    // Runs to n inclusive, so two pending changes give three prefixes and, with the five cuts,
    // fifteen states. Equal states are not merged.
    for (std::size_t kept = 0; kept <= n; ++kept) {
      states.push_back(State(std::string(cut.label) + ", " + std::to_string(kept) + " of " +
                                 std::to_string(n) + " pending name changes",
                             cut.cut, kept));
    }
  }
  return states;
}

int ForEachCrashState(
    PowerLossModel model, const std::vector<FileOp>& ops,
    const std::function<void(const std::string& moment, const CrashState& state)>& visit) {
  int moments = 0;
  auto try_states = [&](const std::string& moment) {
    ++moments;
    for (const CrashState& state : model.CrashStates()) visit(moment, state);
  };
  for (const FileOp& op : ops) {
    // The states are visited before the call is applied, because a sync would empty the pending
    // changes whose loss is to be tried.
    if (op.IsBoundary()) {
      try_states("before call " + std::to_string(op.call) + ", the " + model.Describe(op));
    }
    model.Apply(op);
  }
  try_states("at the end");
  return moments;
}

IoRecorder::IoRecorder(const std::string& folder, PowerLossModel start)
    : folder_(fs::weakly_canonical(folder).string()), live_(std::move(start)) {}

// Resolves links in the parent folder only and takes the last component as given. A path in a
// subfolder has another parent and yields "", as does one whose parent cannot be resolved.
std::string IoRecorder::NameIn(const std::string& path) const {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(os::FolderOf(path), ec);
  return !ec && folder.string() == folder_ ? os::NameOf(path) : "";
}

// Needs mutex_ held and calls_ already raised for this call. Numbers in ops_ can have gaps, since
// calls that are not modelled count too.
void IoRecorder::Record(FileOp op) {
  op.call = calls_;
  live_.Apply(op);
  ops_.push_back(std::move(op));
}

int IoRecorder::Before(const os::IoEvent& event) {
  // A closed descriptor's number may be handed out again at once.
  if (event.call == os::IoCall::kClose) {
    // Erasing after the close could drop the entry that another thread's open had just made for
    // the same number.
    std::lock_guard<std::mutex> lock(mutex_);
    descriptors_.erase(event.fd);
  }
  return 0;
}

void IoRecorder::After(const os::IoEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  FileOp op;
  bool modelled = false;
  switch (event.call) {
    case os::IoCall::kOpen:
      TrackOpen(event);
      return;
    case os::IoCall::kWrite:
    case os::IoCall::kSyncFile:
      modelled = DescriptorOp(event, &op);
      break;
    case os::IoCall::kRename:
      modelled = RenameOp(event, &op);
      break;
    case os::IoCall::kRemove:
      modelled = RemoveOp(event, &op);
      break;
    case os::IoCall::kSyncFolder:
      modelled = FolderSyncOp(event, &op);
      break;
    default:
      return;
  }
  if (modelled) Record(std::move(op));
}

void IoRecorder::TrackOpen(const os::IoEvent& event) {
  // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared. The -1 entry lets
  // DescriptorOp pass over scratch writes instead of listing them as unmodelled.
  if ((event.open_flags & O_TMPFILE) == O_TMPFILE) {
    descriptors_[event.fd] = -1;
    return;
  }
  const std::string name = NameIn(event.path);
  const bool writes = (event.open_flags & O_ACCMODE) != O_RDONLY;
  if (name.empty()) {
    if (writes) unmodelled_.push_back("open for writing of " + event.path);
    return;
  }
  if ((event.open_flags & O_TRUNC) != 0) unmodelled_.push_back("truncation of " + name);
  // Read-only opens are mapped too, as a sync through such a descriptor still makes the file's
  // writes durable.
  int file = live_.FileOf(name);
  if (file < 0 && (event.open_flags & O_CREAT) == 0) {
    unmodelled_.push_back("open of " + name + ", unknown to the model");
  }
  if (file < 0) {
    file = live_.NewFile();
    FileOp create;
    create.kind = FileOp::kCreate;
    create.file = file;
    create.name = name;
    Record(std::move(create));
  }
  descriptors_[event.fd] = file;
}

bool IoRecorder::DescriptorOp(const os::IoEvent& event, FileOp* op) {
  auto it = descriptors_.find(event.fd);
  if (it == descriptors_.end()) {
    if (event.call == os::IoCall::kWrite) {
      unmodelled_.push_back("write to descriptor " + std::to_string(event.fd));
    }
    return false;
  }
  if (it->second < 0) return false;  // a scratch file
  op->file = it->second;
  op->kind = event.call == os::IoCall::kWrite ? FileOp::kWrite : FileOp::kSyncFile;
  op->offset = event.offset;
  // Joins the parts into one write, so a tear falls in the middle of the whole: of two 4096-byte
  // parts, the first is kept.
  for (int i = 0; i < event.part_count && op->kind == FileOp::kWrite; ++i) {
    op->bytes.append(static_cast<const char*>(event.parts[i].iov_base), event.parts[i].iov_len);
  }
  return true;
}

bool IoRecorder::RenameOp(const os::IoEvent& event, FileOp* op) {
  op->kind = FileOp::kRename;
  op->name = NameIn(event.path);
  op->to = NameIn(event.to);
  // With both ends elsewhere nothing here changes; with just one inside, a file would enter or
  // leave the folder, which no operation expresses.
  if (op->name.empty() && op->to.empty()) return false;
  if (op->name.empty() || op->to.empty()) {
    unmodelled_.push_back("rename across folders: " + event.path + " to " + event.to);
    return false;
  }
  return true;
}

bool IoRecorder::RemoveOp(const os::IoEvent& event, FileOp* op) {
  op->kind = FileOp::kRemove;
  op->name = NameIn(event.path);
  return !op->name.empty();
}

bool IoRecorder::FolderSyncOp(const os::IoEvent& event, FileOp* op) {
  std::error_code ec;
  // A sync of another folder, even the parent, does not settle the names in this one.
  if (fs::weakly_canonical(event.path, ec).string() != folder_ || ec) return false;
  op->kind = FileOp::kSyncFolder;
  return true;
}

}  // namespace zem::zemdb
