#include "platform/btree/bulk_load.h"

#include <algorithm>
#include <climits>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/planned_reads.h"

namespace zem::btree {
namespace {

constexpr std::size_t kPollEvery = 4096;

// Key numbers whose entries a bulk load writes: records and user indexes.
// The catalog's are the new file's own.
bool Copied(int key_number) {
  return (key_number >= kFirstUserKey && key_number <= kLastUserKey) || key_number == kKeyRecords;
}

// Hands a run of entries to `add_run`, or its one entry to `add`;
// `keep_going` is asked every kPollEvery entries, counted in *handed.
int HandRun(const StoredWalk::Run& run, const BulkLoad::EntryVisitor& add,
            const BulkLoad::RunVisitor& add_run, const std::function<bool()>& keep_going,
            std::size_t* handed) {
  const std::size_t before = *handed;
  *handed += std::size_t(run.count);
  if (*handed / kPollEvery != before / kPollEvery && keep_going && !keep_going())
    return kErrCancelled;
  return run.count > 1 ? add_run(run.entries, run.bytes, run.count, run.last) : add(run.entries);
}

// Hands the walk's entries that order before `until` (all: null) to `add`,
// or a leaf's run of them at a time to `add_run` when it is given and no
// bound applies (HandRun).
int HandOn(StoredWalk& walk, const EntryKey* until, const BulkLoad::EntryVisitor& add,
           const BulkLoad::RunVisitor& add_run, const std::function<bool()>& keep_going,
           std::size_t* handed) {
  while (walk.entry() != nullptr &&
         (until == nullptr || CompareKeys(KeyOfEntry(walk.entry()), *until) < 0)) {
    StoredWalk::Run run = until == nullptr && add_run ? walk.CurrentRun() : StoredWalk::Run{};
    if (run.count == 0) run = StoredWalk::Run{walk.entry(), 0, 1, walk.entry()};
    if (int rc = HandRun(run, add, add_run, keep_going, handed); rc != kOk) return rc;
    walk.Skip(run.count);
  }
  return walk.rc();
}

}  // namespace

BulkLoad::BulkLoad(std::string folder, Tree* like, const Renumbering* renumber)
    : sorter_(std::move(folder)),
      like_(like),
      renumber_(like != nullptr ? renumber : nullptr),
      derived_renumbered_(renumber_ != nullptr) {}

void BulkLoad::SurveyEarly(const std::string& like_path) {
  if (like_ != nullptr && renumber_ == nullptr && !early_)
    early_ = std::make_unique<EarlySurvey>(like_path);
}

void BulkLoad::RenumberWhenWriting(const Renumbering* renumber, bool surveyed_order_holds) {
  if (like_ != nullptr && renumber_ == nullptr) {
    renumber_ = renumber;
    surveyed_order_holds_ = surveyed_order_holds;
  }
}

int BulkLoad::Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length) {
  if (like_ == nullptr) return sorter_.Add(key, flags, data, data_length);
  if (rederiving_)
    return sorted_[key.key_number] ? sorter_.Add(key, flags, data, data_length) : kOk;
  // Renumbered chunks are not the other tree's: they are sorted (they come
  // in order), never rederived.
  if (derived_renumbered_ && key.key_number == kKeyRecords)
    return sorter_.Add(key, flags, data, data_length);
  return FingerprintDerived(&derived_, key, flags, data, data_length);
}

int FingerprintDerived(FingerprintsByKey* fingerprints, const EntryKey& key, uint8_t flags,
                       const uint8_t* data, int data_length) {
  if (key.key_length > kMaxKeyLength) return kErrKeyTooLong;
  uint8_t entry[kEntryBuffer];
  const int size = BuildEntry(entry, key, flags, data, data_length);
  if (size < 0) return kErrKeyTooLong;
  std::unique_ptr<IndexFingerprint>& fingerprint = (*fingerprints)[key.key_number];
  if (!fingerprint) fingerprint = std::make_unique<IndexFingerprint>();
  fingerprint->AddEntry(entry);
  return kOk;
}

bool BulkLoad::AbsorbDerived(const FingerprintsByKey& more) {
  if (derived() == nullptr) return false;
  for (std::size_t k = 0; k < more.size(); ++k) {
    if (!more[k]) continue;
    if (!derived_[k]) derived_[k] = std::make_unique<IndexFingerprint>();
    derived_[k]->Absorb(*more[k]);
  }
  return true;
}

int BulkLoad::Write(const EntryVisitor& add, const std::function<bool()>& keep_going,
                    const std::function<int()>& rederive, const RunVisitor& add_run) {
  auto refuse = [](const uint8_t*) { return kErrDuplicateKey; };
  if (like_ == nullptr) return sorter_.Drain(add, refuse, keep_going);
  KeyNumbers matched{};
  int rc = Matching(&matched);
  if (rc != kOk) return rc;
  for (int k = 0; k < 256; ++k)
    sorted_[std::size_t(k)] = derived_[std::size_t(k)] && !matched[std::size_t(k)];
  if (std::find(sorted_.begin(), sorted_.end(), true) != sorted_.end()) {
    rederiving_ = true;
    rc = rederive ? rederive() : kErrBadArgument;
    rederiving_ = false;
    if (rc != kOk) return rc;
  }
  return Merge(matched, add, add_run, keep_going);
}

int BulkLoad::Matching(KeyNumbers* matched) {
  KeyNumbers wanted{};
  for (std::size_t k = 0; k < 256; ++k) wanted[k] = Copied(int(k)) && derived_[k];
  // An early survey saw like's entries as stored, which is how derived
  // entries of like's numbers are matched; their order as stored is their
  // order as written unless a renumbering can break it.
  const bool surveyed = !derived_renumbered_ && (renumber_ == nullptr || surveyed_order_holds_);
  StoredSurvey* survey = early_ && surveyed ? early_->Wait() : nullptr;
  StoredSurvey here;
  if (survey == nullptr) {
    // Derived entries that carry like's numbers are matched against its
    // entries as stored; their order is checked as they will be written.
    const Renumbering* walked = derived_renumbered_ ? renumber_ : nullptr;
    const Renumbering* order = derived_renumbered_ ? nullptr : renumber_;
    SurveyStored(like_, wanted, walked, order, nullptr, &here);
    survey = &here;
  }
  // A tree that cannot be walked offers nothing: every entry is sorted.
  if (survey->rc == kOk) {
    like_leaves_ = std::move(survey->leaves);
    stored_rise_ = std::find(survey->disordered.begin(), survey->disordered.end(), true) ==
                   survey->disordered.end();
    for (std::size_t k = 0; k < 256; ++k) {
      (*matched)[k] = wanted[k] && survey->stored[k] && !survey->disordered[k] &&
                      derived_[k]->Matches(*survey->stored[k]);
    }
  }
  early_.reset();
  return kOk;
}

int BulkLoad::Merge(const KeyNumbers& matched, const EntryVisitor& add, const RunVisitor& add_run,
                    const std::function<bool()>& keep_going) {
  // Renumbered chunks of like's are not in key order: they follow apart.
  KeyNumbers walked = matched;
  const bool chunks_apart = renumber_ != nullptr && matched[kKeyRecords];
  if (chunks_apart) walked[kKeyRecords] = false;
  // The walk of the index entries need not go through the record chunks
  // after them when no stored entry follows a greater one.
  WalkOptions options;
  if (chunks_apart && stored_rise_) options.end_at = kKeyRecords;
  std::size_t handed = 0;
  if (sorter_.size() == 0 && add_run && !like_leaves_.empty()) {
    // Only stored entries to write: the walk goes through the leaves the
    // survey went through, read ahead.
    const LeafFilter filter{&walked, renumber_, {INT32_MIN, INT32_MAX}, options.end_at};
    if (int rc = HandFromLeaves(like_leaves_.view(), filter, add, add_run, keep_going, &handed);
        rc != kOk)
      return rc;
    return chunks_apart ? HandChunks(add, add_run, keep_going) : kOk;
  }
  StoredWalk walk(like_, walked, renumber_, options);
  auto hand_until = [&](const EntryKey* key) {
    return HandOn(walk, key, add, add_run, keep_going, &handed);
  };
  int drained = sorter_.Drain(
      [&](const uint8_t* e) {
        const EntryKey key = KeyOfEntry(e);
        if (int r = hand_until(&key); r != kOk) return r;
        return add(e);
      },
      [](const uint8_t*) { return kErrDuplicateKey; }, keep_going);
  if (drained != kOk) return drained;
  if (int rc = hand_until(nullptr); rc != kOk) return rc;
  return chunks_apart ? HandChunks(add, add_run, keep_going) : kOk;
}

int BulkLoad::HandChunks(const EntryVisitor& add, const RunVisitor& add_run,
                         const std::function<bool()>& keep_going) {
  KeyNumbers chunks{};
  chunks[kKeyRecords] = true;
  std::size_t handed = 0;
  // Each stretch's chunks are in the same leaves: those the survey went
  // through from the first chunk's on, read ahead and taken a leaf at a time.
  const NodeList::View leaves = ChunkLeaves();
  for (const std::pair<int32_t, int32_t>& stretch : renumber_->stretches) {
    int rc = kOk;
    if (leaves.empty() || !add_run) {
      StoredWalk walk(like_, chunks, renumber_, WalkOptions{.from = kKeyRecords, .only = stretch});
      rc = HandOn(walk, nullptr, add, add_run, keep_going, &handed);
    } else {
      const LeafFilter filter{&chunks, renumber_, stretch};
      rc = HandFromLeaves(leaves, filter, add, add_run, keep_going, &handed);
    }
    if (rc != kOk) return rc;
  }
  return kOk;
}

NodeList::View BulkLoad::ChunkLeaves() {
  Tree::Cursor cursor;
  if (like_leaves_.empty() || like_->Seek(KeyStart(kKeyRecords), &cursor) != kOk ||
      !cursor.valid()) {
    return {};
  }
  NodeList::View leaves = like_leaves_.view();
  leaves.begin = like_leaves_.Find(int32_t(cursor.leaf_number()));
  return leaves;
}

int BulkLoad::HandFromLeaves(NodeList::View leaves, const LeafFilter& filter,
                             const EntryVisitor& add, const RunVisitor& add_run,
                             const std::function<bool()>& keep_going, std::size_t* handed) {
  const std::size_t count = leaves.size();
  PlannedReads reads(like_->pager(), leaves);
  NodeRecord node;
  NodeLayout layout;
  uint8_t run_bytes[kNodeSize];
  const PutRun put = [&](const StoredWalk::Run& run) {
    return HandRun(run, add, add_run, keep_going, handed);
  };
  for (std::size_t i = 0; i < count; ++i) {
    bool checksum_ok = false;
    int rc = reads.Next(&node, &checksum_ok);
    // Each leaf passed these checks in the walk before: one that fails now
    // changed under the copy.
    if (rc == kErrNodeRange) return kErrCorrupt;
    if (rc != kOk) return rc;
    if (!checksum_ok) return kErrChecksum;
    if (NodeRecordLevel(node) != 0 || !layout.Parse(node.bytes)) return kErrCorrupt;
    bool ended = false;
    if (rc = PutLeafRuns(node.bytes, layout, filter, run_bytes, put, &ended); rc != kOk) return rc;
    if (ended) break;
  }
  return kOk;
}

}  // namespace zem::btree
