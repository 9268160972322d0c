#include "platform/btree/stored_entries.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// The copy's key numbers: user indexes and records.
KeyNumbers UserKeysAndRecords() {
  KeyNumbers k{};
  for (int n = kFirstUserKey; n <= kLastUserKey; ++n) k[std::size_t(n)] = true;
  k[kKeyRecords] = true;
  return k;
}

// A survey's walk has a small cache: it reads every leaf once, in order.
constexpr std::size_t kSurveyCacheNodes = 64;
constexpr std::size_t kStopPollEvery = 4096;

// Notes what two neighbouring entries of a survey's walk tell: whether they
// rise, and whether they share their key bytes.
void NoteNeighbours(const uint8_t* previous, const uint8_t* e, StoredSurvey* out) {
  const EntryKey a = KeyOfEntry(previous);
  const EntryKey b = KeyOfEntry(e);
  if (CompareKeys(a, b) >= 0) {
    out->disordered[b.key_number] = true;
    out->disordered[a.key_number] = true;
  }
  if (a.key_number == b.key_number && a.key_length == b.key_length &&
      std::equal(a.key, a.key + a.key_length, b.key)) {
    out->repeated[b.key_number] = true;
  }
}

}  // namespace

void Renumbering::Prepare(int32_t highest, std::size_t dense_up_to) {
  *this = Renumbering();
  highest_ = std::max<int32_t>(highest, 0);
  if (std::size_t(highest_) <= dense_up_to) dense_.assign(std::size_t(highest_) + 1, 0);
}

void Renumbering::Note(int32_t old, int32_t number) {
  if (old <= 0 || old > highest_) return;
  const bool continues =
      !stretches.empty() && old > last_old_ && number == stretches.back().second + 1;
  if (continues) {
    stretches.back().second = number;
  } else {
    stretches.emplace_back(number, number);
    if (dense_.empty() && stretches.size() > kMaxBitmapStretches) MakeDense();
    if (dense_.empty()) {
      olds_.emplace_back();
      olds_.back().first = old;
      // Room for every number up to the highest, as a stretch may span them:
      // room a stretch does not fill takes address space only, and the
      // bitmap is not copied as it grows.
      try {
        olds_.back().blocks.reserve(std::size_t(highest_ - old) / 256 + 1);
      } catch (const std::exception&) {
      }
    }
  }
  last_old_ = old;
  if (!dense_.empty()) {
    dense_[std::size_t(old)] = number;
  } else {
    olds_.back().Add(old);
  }
}

void Renumbering::OldNumbers::Add(int32_t old) {
  const std::size_t i = std::size_t(old - first);
  // Blocks skipped hold no number: their count is the count so far.
  while (blocks.size() <= i / 256) {
    blocks.emplace_back();
    blocks.back().before = noted;
  }
  Block& block = blocks[i / 256];
  const std::size_t w = i / 64 % 4;
  block.bits[w] |= uint64_t{1} << (i % 64);
  // Numbers are noted in rising order: the later words of the block count it.
  for (std::size_t later = w + 1; later < 4; ++later) ++block.before_word[later];
  ++noted;
}

void Renumbering::MakeDense() {
  dense_.assign(std::size_t(highest_) + 1, 0);
  for (std::size_t s = 0; s < olds_.size(); ++s) {
    int32_t number = stretches[s].first;
    const OldNumbers& o = olds_[s];
    for (std::size_t w = 0; w < o.blocks.size() * 4; ++w) {
      for (uint64_t bits = o.blocks[w / 4].bits[w % 4]; bits != 0; bits &= bits - 1) {
        dense_[std::size_t(o.first) + w * 64 + std::size_t(std::countr_zero(bits))] = number++;
      }
    }
  }
  olds_.clear();
  olds_.shrink_to_fit();
}

const uint8_t* Renumbered(const Renumbering& renumber, const uint8_t* e, uint8_t* buffer,
                          std::pair<int32_t, int32_t> only, std::size_t* hint) {
  const int32_t number = renumber.NewNumber(EntryRecord(e), only, hint);
  if (number == 0 || number < only.first || number > only.second) return nullptr;
  if (buffer == nullptr) return e;  // only asked whether it is kept
  std::copy(e, e + EntrySize(e), buffer);
  Store32(buffer + kEntryRecord, uint32_t(number));
  return buffer;
}

StoredWalk::StoredWalk(Tree* tree, const KeyNumbers& wanted, const Renumbering* renumber,
                       const WalkOptions& options)
    : tree_(tree),
      wanted_(wanted),
      renumber_(renumber),
      only_(options.only),
      end_at_(options.end_at),
      leaves_(options.leaves) {
  rc_ = tree_->Seek(KeyStart(options.from), &cursor_);
  if (leaves_ != nullptr && rc_ == kOk && cursor_.valid())
    leaves_->push_back(int32_t(cursor_.leaf_number()));
  Settle();
}

void StoredWalk::Step() {
  const uint32_t leaf = cursor_.leaf_number();
  rc_ = tree_->Next(&cursor_);
  if (leaves_ != nullptr && rc_ == kOk && cursor_.valid() && cursor_.leaf_number() != leaf)
    leaves_->push_back(int32_t(cursor_.leaf_number()));
}

void StoredWalk::Next() {
  Step();
  Settle();
}

StoredWalk::Run StoredWalk::CurrentRun() {
  Run run;
  if (entry_ == nullptr) return run;
  // The current entry is the cursor's, the first of the run.
  const uint8_t* e = cursor_.entry();
  uint8_t* out = run_;
  for (int left = cursor_.left_in_leaf();
       left > 0 && wanted_[e[kEntryKeyNumber]] && e[kEntryKeyNumber] < end_at_; --left) {
    const int size = EntrySize(e);
    if (renumber_ != nullptr) {
      if (Renumbered(*renumber_, e, out, only_, &hint_) == nullptr) break;
      run.last = out;
      out += size;
    } else {
      run.last = e;
    }
    ++run.count;
    e += size;
  }
  run.entries = renumber_ != nullptr ? run_ : cursor_.entry();
  run.bytes = renumber_ != nullptr ? std::size_t(out - run_) : std::size_t(e - cursor_.entry());
  return run;
}

void StoredWalk::Skip(int count) {
  // A run lies in one leaf: the cursor moves to its last entry there, and
  // steps once past it.
  if (count > 1 && rc_ == kOk && cursor_.valid() && count <= cursor_.left_in_leaf()) {
    cursor_.MoveInLeaf(cursor_.index() + count - 1);
    count = 1;
  }
  for (int i = 0; i < count && rc_ == kOk; ++i) Step();
  Settle();
}

const uint8_t* StoredWalk::entry() const {
  if (entry_ != nullptr && renumber_ != nullptr && entry_ != buffer_) {
    entry_ = Renumbered(*renumber_, entry_, buffer_, only_, &hint_);
  }
  return entry_;
}

void StoredWalk::Settle() {
  entry_ = nullptr;
  while (rc_ == kOk && cursor_.valid()) {
    const uint8_t* e = cursor_.entry();
    if (e[kEntryKeyNumber] >= end_at_) return;
    // A renumbered entry is copied with its new number only when asked for
    // (a run is copied whole by CurrentRun).
    if (wanted_[e[kEntryKeyNumber]] &&
        (renumber_ == nullptr || Renumbered(*renumber_, e, nullptr, only_, &hint_) != nullptr)) {
      entry_ = e;
      return;
    }
    Step();
  }
}

int PutLeafRuns(const uint8_t* leaf, const NodeLayout& layout, const LeafFilter& filter,
                uint8_t* out, const PutRun& put, bool* ended) {
  *ended = false;
  std::size_t hint = 0;  // for Renumbered
  StoredWalk::Run run;
  run.entries = filter.renumber != nullptr ? out : nullptr;
  auto flush = [&] {
    const int rc = run.count > 0 ? put(run) : kOk;
    run = StoredWalk::Run{filter.renumber != nullptr ? out : nullptr, 0, 0, nullptr};
    return rc;
  };
  for (int i = 0; i < layout.count(); ++i) {
    const uint8_t* e = layout.entry(leaf, i);
    if (e[kEntryKeyNumber] >= filter.end_at) {
      *ended = true;
      break;
    }
    const bool wanted = (*filter.wanted)[e[kEntryKeyNumber]];
    if (filter.renumber != nullptr) {
      uint8_t* copy = out + run.bytes;
      if (!wanted || Renumbered(*filter.renumber, e, copy, filter.only, &hint) == nullptr) continue;
      run.last = copy;
    } else if (!wanted) {
      // A run in the leaf ends at an entry that is not handed on.
      if (int rc = flush(); rc != kOk) return rc;
      continue;
    } else {
      if (run.count == 0) run.entries = e;
      run.last = e;
    }
    run.bytes += std::size_t(EntrySize(e));
    ++run.count;
  }
  return flush();
}

void SurveyStored(Tree* tree, const KeyNumbers& wanted, const Renumbering* walked,
                  const Renumbering* order, const std::atomic<bool>* stop, StoredSurvey* out) {
  uint8_t previous[kEntryBuffer];
  uint8_t buffer[kEntryBuffer];
  bool have_previous = false;
  std::size_t seen = 0;
  std::size_t hint = 0;  // for Renumbered
  WalkOptions options;
  options.leaves = &out->leaves;
  StoredWalk walk(tree, wanted, walked, options);
  for (; walk.entry() != nullptr; walk.Next()) {
    if (stop != nullptr && ++seen % kStopPollEvery == 0 && stop->load()) {
      out->rc = kErrCancelled;
      return;
    }
    const uint8_t* e = walk.entry();
    const int k = e[kEntryKeyNumber];
    const uint8_t* written = order != nullptr && k != kKeyRecords
                                 ? Renumbered(*order, e, buffer, {INT32_MIN, INT32_MAX}, &hint)
                                 : e;
    if (written != nullptr) {
      if (have_previous) NoteNeighbours(previous, written, out);
      std::copy(written, written + EntrySize(written), previous);
      have_previous = true;
    }
    std::unique_ptr<IndexFingerprint>& fingerprint = out->stored[std::size_t(k)];
    if (!fingerprint) fingerprint = std::make_unique<IndexFingerprint>();
    fingerprint->AddEntry(e);
  }
  out->rc = walk.rc();
}

EarlySurvey::EarlySurvey(const std::string& path) {
  if (Pager::Open(path, false, &pager_, kSurveyCacheNodes) != kOk) return;
  tree_ = std::make_unique<Tree>(pager_.get());
  try {
    thread_ = std::thread([this] {
      try {
        SurveyStored(tree_.get(), UserKeysAndRecords(), nullptr, nullptr, &stop_, &survey_);
      } catch (const std::bad_alloc&) {
        survey_.rc = kErrNoMemory;
      }
    });
    started_ = true;
  } catch (const std::system_error&) {
    // No second thread: the bulk load surveys on its own thread at the end.
  }
}

EarlySurvey::~EarlySurvey() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

StoredSurvey* EarlySurvey::Wait() {
  if (!started_) return nullptr;
  if (thread_.joinable()) thread_.join();
  return survey_.rc == kOk ? &survey_ : nullptr;
}

}  // namespace zem::btree
