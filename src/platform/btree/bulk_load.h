// The entries of a bulk load on their way to a new tree.
//
// They are collected in an EntrySorter and handed on in key order. When the
// load is expected to reproduce entries that another tree already holds in
// order (a copy into a new file whose key numbers are its source's: the
// records keep their numbers, so their chunks and index keys are the
// source's), they are only fingerprinted per key number as they come. At the
// end each key number whose fingerprint matches the other tree's stored
// entries is written from those, which are sorted already; only the entries
// of the key numbers that differ are derived once more, sorted and merged in.
// The entries written are the same either way.
//
// A copy that numbers the records anew (a merge into a file that holds none
// yet) gives each record a new number, rising with the old one within a
// table. A key number belongs to one table, so the other tree's stored
// entries of a key number stay in order with their record numbers mapped,
// and its record chunks do too, taken one table's stretch of new numbers at
// a time. Derived entries that carry the new numbers are matched against the
// mapped stored entries (the chunks, which come in rising new order, are
// sorted); derived entries that carry the old numbers (derived before the
// new ones were known) are matched against the stored entries as they are,
// and the stored entries, chunks included, are written mapped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/btree/entry_sorter.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/btree/node.h"
#include "platform/btree/stored_entries.h"
#include "platform/btree/tree.h"

namespace zem::btree {

// Fingerprints one entry into `fingerprints` as a bulk load that expects to
// reproduce another tree's entries takes it (BulkLoad::Add).
int FingerprintDerived(FingerprintsByKey* fingerprints, const EntryKey& key, uint8_t flags,
                       const uint8_t* data, int data_length);

class BulkLoad {
 public:
  // `folder` holds the sorter's spill file; `like`, when given, is the tree
  // expected to hold the same entries (it must not change until Write ends).
  // `renumber`, when given with `like`, maps like's record numbers to the new
  // file's; it may still be filled until Write is called.
  BulkLoad(std::string folder, Tree* like, const Renumbering* renumber = nullptr);

  // Starts surveying like's stored entries now, on a second thread over
  // its file at `like_path` opened once more, while the entries are derived.
  // Only with a `like` and no renumbering.
  void SurveyEarly(const std::string& like_path);
  // The early survey of like's entries as stored, once it is done (this
  // waits for it); null without one, or when it failed.
  const StoredSurvey* EarlySurveyDone() { return early_ ? early_->Wait() : nullptr; }

  // From here on the entries that Write hands on carry the numbers of
  // `renumber`, which may still be filled until Write is called; the ones
  // taken so far carry like's numbers. Only with a `like` and no renumbering.
  // `surveyed_order_holds`: the caller vouches that the records of each key
  // number are numbered anew in one stretch (one table's records, a key
  // number belonging to one table), so that an early survey's order check
  // holds for the renumbered entries too; else the order is checked anew.
  void RenumberWhenWriting(const Renumbering* renumber, bool surveyed_order_holds);

  // The fingerprints of the entries taken so far, when they are only
  // fingerprinted (a `like` and no renumbering); null otherwise.
  const FingerprintsByKey* derived() const {
    return like_ != nullptr && !derived_renumbered_ && !rederiving_ ? &derived_ : nullptr;
  }

  // Adds `more` to derived(), as if its entries had been taken here; false
  // (nothing added) without derived().
  bool AbsorbDerived(const FingerprintsByKey& more);

  // Takes one entry, with EntrySorter::Add's results.
  int Add(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length);

  using EntryVisitor = EntrySorter::EntryVisitor;
  // Hands every entry to `add` in key order; an entry taken twice is an
  // error (kErrDuplicateKey). `rederive` is called when some key number's
  // entries differ from the other tree's: it must hand every entry to Add
  // again as the first time (the same records, in any order); only those of
  // the differing key numbers are kept then. `keep_going` as in
  // EntrySorter::Drain.
  // `add_run`, when given, takes runs of entries that already rise, back to
  // back in memory, instead of `add` one by one (TreeBuilder::AddRun).
  using RunVisitor =
      std::function<int(const uint8_t* entries, std::size_t bytes, int count, const uint8_t* last)>;
  int Write(const EntryVisitor& add, const std::function<bool()>& keep_going,
            const std::function<int()>& rederive, const RunVisitor& add_run = nullptr);

 private:
  // The key numbers whose derived entries match the other tree's stored
  // ones exactly (same fingerprint, stored in strictly rising order).
  int Matching(KeyNumbers* matched);
  // Hands the other tree's entries of the `matched` key numbers to `add`,
  // merged with the sorter's.
  int Merge(const KeyNumbers& matched, const EntryVisitor& add, const RunVisitor& add_run,
            const std::function<bool()>& keep_going);
  // Hands on the other tree's record chunks renumbered, a stretch at a time.
  int HandChunks(const EntryVisitor& add, const RunVisitor& add_run,
                 const std::function<bool()>& keep_going);
  // The leaves of like_leaves_ from the one the first record chunk is in;
  // empty when that is not known.
  NodeList::View ChunkLeaves();
  // Hands on the entries that `filter` takes from `leaves` (leaves a walk
  // went through, in order), read ahead on a thread of their own, a leaf's
  // runs at a time; *handed counts them for `keep_going`.
  int HandFromLeaves(NodeList::View leaves, const LeafFilter& filter, const EntryVisitor& add,
                     const RunVisitor& add_run, const std::function<bool()>& keep_going,
                     std::size_t* handed);

  EntrySorter sorter_;
  Tree* like_;
  const Renumbering* renumber_;
  bool derived_renumbered_ = false;     // the entries taken carry renumber_'s numbers
  std::unique_ptr<EarlySurvey> early_;  // like's entries surveyed while they are derived
  bool surveyed_order_holds_ = true;    // the early survey's order check holds as written
  // like's leaves from its first user key on, in the order of its chain,
  // as the survey walked them; empty when it did not.
  NodeList like_leaves_;
  // The survey found the surveyed entries in strictly rising order, every
  // key number's (and each stretch of renumbered ones, as checked).
  bool stored_rise_ = false;
  FingerprintsByKey derived_;
  // While rederiving: the key numbers whose entries the sorter takes.
  bool rederiving_ = false;
  KeyNumbers sorted_{};
};

}  // namespace zem::btree
