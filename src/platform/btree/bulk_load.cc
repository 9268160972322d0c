#include "platform/btree/bulk_load.h"

#include <algorithm>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

constexpr std::size_t kPollEvery = 4096;

// Key numbers whose entries a bulk load writes: records and user indexes.
// The catalog's are the new file's own.
bool Copied(int key_number) {
  return (key_number >= kFirstUserKey && key_number <= kLastUserKey) || key_number == kKeyRecords;
}

}  // namespace

BulkLoad::BulkLoad(std::string folder, Tree* like) : sorter_(std::move(folder)), like_(like) {}

int BulkLoad::Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length) {
  if (like_ == nullptr) return sorter_.Add(key, flags, data, data_length);
  if (rederiving_)
    return sorted_[key.key_number] ? sorter_.Add(key, flags, data, data_length) : kOk;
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
  std::array<std::unique_ptr<IndexFingerprint>, 256> stored;
  KeyNumbers disordered{};
  Tree::Cursor cursor;
  uint8_t previous[kEntryBuffer];
  bool have_previous = false;
  int rc = like_->Seek(KeyStart(kFirstUserKey), &cursor);
  while (rc == kOk && cursor.valid()) {
    const uint8_t* e = cursor.entry();
    const int k = e[kEntryKeyNumber];
    if (Copied(k) && derived_[std::size_t(k)]) {
      // The walk must rise strictly across key numbers too: a key number
      // met in two stretches could not be handed on in one.
      if (have_previous && CompareKeys(KeyOfEntry(previous), KeyOfEntry(e)) >= 0) {
        disordered[std::size_t(k)] = true;
        disordered[previous[kEntryKeyNumber]] = true;
      }
      std::copy(e, e + EntrySize(e), previous);
      have_previous = true;
      std::unique_ptr<IndexFingerprint>& fingerprint = stored[std::size_t(k)];
      if (!fingerprint) fingerprint = std::make_unique<IndexFingerprint>();
      fingerprint->AddEntry(e);
    }
    rc = like_->Next(&cursor);
  }
  // A tree that cannot be walked offers nothing: every entry is sorted.
  if (rc != kOk) return kOk;
  for (std::size_t k = 0; k < 256; ++k) {
    (*matched)[k] = derived_[k] && stored[k] && !disordered[k] && derived_[k]->Matches(*stored[k]);
  }
  return kOk;
}

int BulkLoad::Merge(const KeyNumbers& matched, const EntryVisitor& add,
                    const std::function<bool()>& keep_going) {
  Tree::Cursor cursor;
  int rc = like_->Seek(KeyStart(kFirstUserKey), &cursor);
  std::size_t handed = 0;
  // The other tree's next entry of a matched key number; false at its end.
  auto ahead = [&] {
    while (rc == kOk && cursor.valid() && !matched[cursor.entry()[kEntryKeyNumber]])
      rc = like_->Next(&cursor);
    return rc == kOk && cursor.valid();
  };
  // Hands on the other tree's entries that order before `key` (all: null).
  auto hand_until = [&](const EntryKey* key) {
    while (ahead() && (key == nullptr || CompareKeys(cursor.key(), *key) < 0)) {
      if (++handed % kPollEvery == 0 && keep_going && !keep_going()) return kErrCancelled;
      if (int r = add(cursor.entry()); r != kOk) return r;
      rc = like_->Next(&cursor);
    }
    return rc;
  };
  int drained = sorter_.Drain(
      [&](const uint8_t* e) {
        const EntryKey key = KeyOfEntry(e);
        if (int r = hand_until(&key); r != kOk) return r;
        return add(e);
      },
      [](const uint8_t*) { return kErrDuplicateKey; }, keep_going);
  if (drained != kOk) return drained;
  return hand_until(nullptr);
}

}  // namespace zem::btree
