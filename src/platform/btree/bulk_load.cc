#include "platform/btree/bulk_load.h"

#include <algorithm>
#include <climits>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

constexpr std::size_t kPollEvery = 4096;

// Key numbers whose entries a bulk load writes: records and user indexes.
// The catalog's are the new file's own.
bool Copied(int key_number) {
  return (key_number >= kFirstUserKey && key_number <= kLastUserKey) || key_number == kKeyRecords;
}

// Entry `e` with its record's new number, in `buffer`; null for a record not
// copied or numbered outside `only`.
const uint8_t* Renumbered(const Renumbering& renumber, const uint8_t* e, uint8_t* buffer,
                          std::pair<int32_t, int32_t> only = {INT32_MIN, INT32_MAX}) {
  const int32_t number = renumber.NewNumber(EntryRecord(e));
  if (number == 0 || number < only.first || number > only.second) return nullptr;
  std::copy(e, e + EntrySize(e), buffer);
  Store32(buffer + kEntryRecord, uint32_t(number));
  return buffer;
}

// Walks a tree's entries of the `wanted` key numbers in key order from
// `from` on, as the new file holds them: with `renumber`, each with its
// record's new number in `buffer`, the entries of records not copied and
// those numbered outside `only` left out.
class StoredWalk {
 public:
  using Stretch = std::pair<int32_t, int32_t>;
  StoredWalk(Tree* tree, const std::array<bool, 256>& wanted, const Renumbering* renumber,
             int from = kFirstUserKey, Stretch only = {INT32_MIN, INT32_MAX})
      : tree_(tree), wanted_(wanted), renumber_(renumber), only_(only) {
    rc_ = tree_->Seek(KeyStart(from), &cursor_);
    Settle();
  }
  // The current entry; null at the end or after a failed step (rc()).
  const uint8_t* entry() const { return entry_; }
  int rc() const { return rc_; }
  void Next() {
    rc_ = tree_->Next(&cursor_);
    Settle();
  }

 private:
  void Settle() {
    entry_ = nullptr;
    while (rc_ == kOk && cursor_.valid()) {
      const uint8_t* e = cursor_.entry();
      if (wanted_[e[kEntryKeyNumber]]) {
        entry_ = renumber_ != nullptr ? Renumbered(*renumber_, e, buffer_, only_) : e;
        if (entry_ != nullptr) return;
      }
      rc_ = tree_->Next(&cursor_);
    }
  }

  Tree* tree_;
  const std::array<bool, 256>& wanted_;
  const Renumbering* renumber_;
  Stretch only_;
  Tree::Cursor cursor_;
  int rc_ = kOk;
  const uint8_t* entry_ = nullptr;
  uint8_t buffer_[kEntryBuffer];
};

}  // namespace

void Renumbering::Note(int32_t old, int32_t number) {
  if (old <= 0 || std::size_t(old) >= new_number.size()) return;
  new_number[std::size_t(old)] = number;
  if (stretches.empty() || old <= last_old_ || number != stretches.back().second + 1) {
    stretches.emplace_back(number, number);
  } else {
    stretches.back().second = number;
  }
  last_old_ = old;
}

BulkLoad::BulkLoad(std::string folder, Tree* like, const Renumbering* renumber)
    : sorter_(std::move(folder)),
      like_(like),
      renumber_(like != nullptr ? renumber : nullptr),
      derived_renumbered_(renumber_ != nullptr) {}

void BulkLoad::RenumberWhenWriting(const Renumbering* renumber) {
  if (like_ != nullptr && renumber_ == nullptr) renumber_ = renumber;
}

int BulkLoad::Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length) {
  if (like_ == nullptr) return sorter_.Add(key, flags, data, data_length);
  if (rederiving_)
    return sorted_[key.key_number] ? sorter_.Add(key, flags, data, data_length) : kOk;
  // Renumbered chunks are not the other tree's: they are sorted (they come
  // in order), never rederived.
  if (derived_renumbered_ && key.key_number == kKeyRecords)
    return sorter_.Add(key, flags, data, data_length);
  if (key.key_length > kMaxKeyLength) return kErrKeyTooLong;
  uint8_t entry[kEntryBuffer];
  const int size = BuildEntry(entry, key, flags, data, data_length);
  if (size < 0) return kErrKeyTooLong;
  std::unique_ptr<IndexFingerprint>& fingerprint = derived_[key.key_number];
  if (!fingerprint) fingerprint = std::make_unique<IndexFingerprint>();
  fingerprint->AddEntry(entry);
  return kOk;
}

int BulkLoad::Write(const EntryVisitor& add, const std::function<bool()>& keep_going,
                    const std::function<int()>& rederive) {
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
  return Merge(matched, add, keep_going);
}

int BulkLoad::Matching(KeyNumbers* matched) {
  KeyNumbers wanted{};
  for (std::size_t k = 0; k < 256; ++k) wanted[k] = Copied(int(k)) && derived_[k];
  std::array<std::unique_ptr<IndexFingerprint>, 256> stored;
  KeyNumbers disordered{};
  uint8_t previous[kEntryBuffer];
  bool have_previous = false;
  // Derived entries that carry like's numbers are matched against its
  // entries as stored.
  // Their order is checked as they will be written: renumbered (but for the
  // chunks, written a stretch at a time).
  StoredWalk walk(like_, wanted, derived_renumbered_ ? renumber_ : nullptr);
  const bool order_renumbered = renumber_ != nullptr && !derived_renumbered_;
  uint8_t buffer[kEntryBuffer];
  for (; walk.entry() != nullptr; walk.Next()) {
    const uint8_t* e = walk.entry();
    const int k = e[kEntryKeyNumber];
    const uint8_t* written =
        order_renumbered && k != kKeyRecords ? Renumbered(*renumber_, e, buffer) : e;
    // The walk must rise strictly across key numbers too: a key number
    // met in two stretches could not be handed on in one.
    if (written != nullptr && have_previous &&
        CompareKeys(KeyOfEntry(previous), KeyOfEntry(written)) >= 0) {
      disordered[std::size_t(k)] = true;
      disordered[previous[kEntryKeyNumber]] = true;
    }
    if (written != nullptr) {
      std::copy(written, written + EntrySize(written), previous);
      have_previous = true;
    }
    std::unique_ptr<IndexFingerprint>& fingerprint = stored[std::size_t(k)];
    if (!fingerprint) fingerprint = std::make_unique<IndexFingerprint>();
    fingerprint->AddEntry(e);
  }
  // A tree that cannot be walked offers nothing: every entry is sorted.
  if (walk.rc() != kOk) return kOk;
  for (std::size_t k = 0; k < 256; ++k) {
    (*matched)[k] = wanted[k] && stored[k] && !disordered[k] && derived_[k]->Matches(*stored[k]);
  }
  return kOk;
}

int BulkLoad::Merge(const KeyNumbers& matched, const EntryVisitor& add,
                    const std::function<bool()>& keep_going) {
  // Renumbered chunks of like's are not in key order: they follow apart.
  KeyNumbers walked = matched;
  const bool chunks_apart = renumber_ != nullptr && matched[kKeyRecords];
  if (chunks_apart) walked[kKeyRecords] = false;
  StoredWalk walk(like_, walked, renumber_);
  std::size_t handed = 0;
  // Hands on the other tree's entries that order before `key` (all: null).
  auto hand_until = [&](const EntryKey* key) {
    while (walk.entry() != nullptr &&
           (key == nullptr || CompareKeys(KeyOfEntry(walk.entry()), *key) < 0)) {
      if (++handed % kPollEvery == 0 && keep_going && !keep_going()) return kErrCancelled;
      if (int r = add(walk.entry()); r != kOk) return r;
      walk.Next();
    }
    return walk.rc();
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
  return chunks_apart ? HandChunks(add, keep_going) : kOk;
}

int BulkLoad::HandChunks(const EntryVisitor& add, const std::function<bool()>& keep_going) {
  KeyNumbers chunks{};
  chunks[kKeyRecords] = true;
  std::size_t handed = 0;
  for (const std::pair<int32_t, int32_t>& stretch : renumber_->stretches) {
    StoredWalk walk(like_, chunks, renumber_, kKeyRecords, stretch);
    for (; walk.entry() != nullptr; walk.Next()) {
      if (++handed % kPollEvery == 0 && keep_going && !keep_going()) return kErrCancelled;
      if (int r = add(walk.entry()); r != kOk) return r;
    }
    if (walk.rc() != kOk) return walk.rc();
  }
  return kOk;
}

}  // namespace zem::btree
