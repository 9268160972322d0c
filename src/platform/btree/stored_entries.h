// Reading the entries another tree stores, for a bulk load that expects to
// reproduce them (bulk_load.h): a walk over them, renumbered as a copy
// numbers its records anew, and a survey that fingerprints them per key
// number, on the caller's thread or on a second one over the file opened
// once more, while the caller derives the entries to compare.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/btree/node.h"
#include "platform/btree/node_list.h"
#include "platform/btree/pager.h"
#include "platform/btree/tree.h"

namespace zem::btree {

using KeyNumbers = std::array<bool, 256>;

// The record numbers of a copy that numbers its records anew.
//
// The new numbers come in stretches: runs of consecutive numbers given to
// rising old ones (a merge gives one to each table). Each stretch keeps its
// old numbers as a bitmap from its first one on, with counts of those
// before, so that a new number is the stretch's first plus the count of its
// old numbers below: 1.25 bits per old number a stretch spans, instead of
// four bytes for every old number. Up to
// kDenseNumbers old numbers, and past kMaxBitmapStretches stretches, the new
// number of each old one is kept instead (it is looked up faster).
struct Renumbering {
  static constexpr std::size_t kMaxBitmapStretches = 16;
  static constexpr std::size_t kDenseNumbers = std::size_t(2) << 20;  // 8 MiB of numbers

  // The stretches of new numbers (first, last) in the order given; within
  // each, the new numbers rise with the old ones.
  std::vector<std::pair<int32_t, int32_t>> stretches;

  // Makes the map empty, for old numbers 1 to `highest`; one number per old
  // one when there are at most `dense_up_to`.
  void Prepare(int32_t highest, std::size_t dense_up_to = kDenseNumbers);
  // Records that record `old` got number `number`; the old numbers of a
  // stretch are noted in rising order. Numbers outside 1..highest are left
  // unmapped.
  void Note(int32_t old, int32_t number);

  // 0 for a number that is not mapped, or (`within`) not mapped into
  // [within.first, within.second]. `hint`, when given, names the stretch
  // tried first and receives the one that held the number: the entries of
  // one index all lie in one table's stretch.
  int32_t NewNumber(int32_t old, std::pair<int32_t, int32_t> within = {INT32_MIN, INT32_MAX},
                    std::size_t* hint = nullptr) const {
    if (old <= 0 || old > highest_) return 0;
    if (!dense_.empty()) return dense_[std::size_t(old)];
    const std::size_t first = hint != nullptr && *hint < olds_.size() ? *hint : 0;
    for (std::size_t i = 0; i < olds_.size(); ++i) {
      const std::size_t s = i == 0 ? first : (i <= first ? i - 1 : i);
      if (stretches[s].second < within.first || stretches[s].first > within.second) continue;
      if (const int32_t rank = olds_[s].Rank(old); rank >= 0) {
        if (hint != nullptr) *hint = s;
        return stretches[s].first + rank;
      }
    }
    return 0;
  }

 private:
  // The old numbers of one stretch, from `first` on, a bit per number in
  // blocks of 256 (40 bytes: 1.25 bits a number), each with the count of
  // those noted in the blocks before and, per 64 of its numbers, in the
  // words before within the block.
  struct OldNumbers {
    struct Block {
      uint64_t bits[4] = {};
      uint32_t before = 0;
      uint8_t before_word[4] = {};
    };
    int32_t first = 0;
    std::vector<Block> blocks;
    uint32_t noted = 0;

    void Add(int32_t old);
    // How many old numbers of the stretch lie below `old`; -1 when `old` is
    // not one of them.
    int32_t Rank(int32_t old) const {
      if (old < first) return -1;
      const std::size_t i = std::size_t(old - first);
      if (i / 256 >= blocks.size()) return -1;
      const Block& block = blocks[i / 256];
      const std::size_t w = i / 64 % 4;
      const uint64_t word = block.bits[w];
      if (!((word >> (i % 64)) & 1)) return -1;
      const uint64_t below = word & ((uint64_t{1} << (i % 64)) - 1);
      return int32_t(block.before + block.before_word[w] + uint32_t(std::popcount(below)));
    }
  };
  // From bitmaps to one new number per old number.
  void MakeDense();

  int32_t highest_ = 0;
  std::vector<OldNumbers> olds_;  // one per stretch, while bitmaps are kept
  std::vector<int32_t> dense_;    // by old number, once they are not
  int32_t last_old_ = 0;
};

// Entry `e` with its record's new number, in `buffer`; null for a record not
// copied or numbered outside `only`. With a null `buffer`, `e` itself for an
// entry that is kept.
// `hint` as for Renumbering::NewNumber.
const uint8_t* Renumbered(const Renumbering& renumber, const uint8_t* e, uint8_t* buffer,
                          std::pair<int32_t, int32_t> only = {INT32_MIN, INT32_MAX},
                          std::size_t* hint = nullptr);

// Where a StoredWalk goes, and what it notes on the way.
struct WalkOptions {
  int from = kFirstUserKey;  // the first key number walked
  // Renumbered entries are handed on only when their new numbers lie here.
  std::pair<int32_t, int32_t> only = {INT32_MIN, INT32_MAX};
  // The walk ends at the first entry of this key number or above: in a tree
  // whose entries are known to rise, no wanted one follows it.
  int end_at = 256;
  // When given, every leaf the walk steps into, in the order met.
  NodeList* leaves = nullptr;
};

// Walks a tree's entries of the `wanted` key numbers in key order, as the
// new file holds them: with `renumber`, each with its record's new number,
// the entries of records not copied and those numbered outside
// `options.only` left out.
class StoredWalk {
 public:
  using Stretch = std::pair<int32_t, int32_t>;
  StoredWalk(Tree* tree, const KeyNumbers& wanted, const Renumbering* renumber,
             const WalkOptions& options = {});
  // The current entry; null at the end or after a failed step (rc()).
  const uint8_t* entry() const;
  int rc() const { return rc_; }
  void Next();

  // The entries from the current one to the end of its leaf as long as each
  // is one the walk hands on, back to back (valid until the next step):
  // `count` of them in `bytes` bytes, `last` the last; renumbered, they are
  // copies with their records' new numbers.
  struct Run {
    const uint8_t* entries = nullptr;
    std::size_t bytes = 0;
    int count = 0;
    const uint8_t* last = nullptr;
  };
  Run CurrentRun();
  // Steps past the `count` entries of a run from CurrentRun.
  void Skip(int count);

 private:
  void Settle();
  void Step();  // to the next entry, noting a leaf stepped into

  Tree* tree_;
  const KeyNumbers& wanted_;
  const Renumbering* renumber_;
  Stretch only_;
  int end_at_;
  NodeList* leaves_;
  Tree::Cursor cursor_;
  int rc_ = kOk;
  // The current entry: the cursor's, or its renumbered copy in buffer_ once
  // entry() made it.
  mutable const uint8_t* entry_ = nullptr;
  mutable uint8_t buffer_[kEntryBuffer];
  mutable std::size_t hint_ = 0;  // for Renumbered
  uint8_t run_[kNodeSize];        // a renumbered run
};

// Which entries of a leaf a walk over leaves hands on, as a StoredWalk
// would: those of the `wanted` key numbers, with `renumber` those of records
// numbered anew within `only` (with their new numbers), and none from the
// first entry of key number `end_at` or above on.
struct LeafFilter {
  const KeyNumbers* wanted = nullptr;
  const Renumbering* renumber = nullptr;
  std::pair<int32_t, int32_t> only = {INT32_MIN, INT32_MAX};
  int end_at = 256;
};

// Hands the entries of one leaf (`leaf`, parsed as `layout`) that `filter`
// takes to `put`, in the leaf's order, as runs that lie back to back: runs
// of neighbours in the leaf itself, or with a renumbering one run of copies
// in `out` (kNodeSize bytes). Stops at the first non-zero result of `put`
// and returns it; *ended tells whether an entry at `end_at` was met.
using PutRun = std::function<int(const StoredWalk::Run&)>;
int PutLeafRuns(const uint8_t* leaf, const NodeLayout& layout, const LeafFilter& filter,
                uint8_t* out, const PutRun& put, bool* ended);

// Per key number, the fingerprint of a tree's stored entries, and whether
// they fail to rise strictly in key order (across key numbers too: a key
// number met in two stretches could not be handed on in one).
struct StoredSurvey {
  std::array<std::unique_ptr<IndexFingerprint>, 256> stored;
  KeyNumbers disordered{};
  // Per key number: two neighbouring entries hold the same key bytes (records
  // that share a key).
  KeyNumbers repeated{};
  // The leaves the walk stepped through, in the order of the chain.
  NodeList leaves;
  int rc = kOk;  // the walk's; kErrCancelled when it was stopped
};

// Surveys the entries of the `wanted` key numbers, walked as `walked`
// renumbers them (as stored without it). Their order is checked as `order`
// renumbers them (the record chunks excepted, which a renumbered copy writes
// a stretch at a time), or as walked without it. Ends early, with
// kErrCancelled, once `stop` is set.
void SurveyStored(Tree* tree, const KeyNumbers& wanted, const Renumbering* walked,
                  const Renumbering* order, const std::atomic<bool>* stop, StoredSurvey* out);

// The survey of every user index and the records of the file at `path`,
// opened once more (read-only), on a second thread from construction on.
class EarlySurvey {
 public:
  explicit EarlySurvey(const std::string& path);
  ~EarlySurvey();  // stops the walk and waits for it
  EarlySurvey(const EarlySurvey&) = delete;
  EarlySurvey& operator=(const EarlySurvey&) = delete;

  // Waits for the walk; null when it could not be made (the file did not
  // open, no thread could be had, or the walk failed).
  StoredSurvey* Wait();

 private:
  std::unique_ptr<Pager> pager_;
  std::unique_ptr<Tree> tree_;
  std::atomic<bool> stop_{false};
  StoredSurvey survey_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace zem::btree
