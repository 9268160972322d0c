// The records of a copy's source from a record number on, listed on a thread
// of their own while the copy lists those before: each read, decoded and its
// entries derived and fingerprinted as the copy's own listing would, into
// results of its own. The copy takes them over only when every record was
// plain: read whole, of one of the source's tables, its entries derived. At
// the first record that is not, the thread stops, and the copy lists the
// records from that number on itself, as it always does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/btree/database.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/dbcopy/source_records.h"

namespace zem::dbcopy {

class ListingHalf {
 public:
  struct Setup {
    std::string path;  // the source, opened once more to be read
    int32_t from = 0;  // the first record number listed here
    // A new file takes no number at `next_record` or past it (a merge any).
    bool merge = false;
    int32_t next_record = 0;
    std::size_t expected_records = 0;  // about how many records are listed here
    std::string spill_folder;          // for the list (SourceRecordList::SpillInto)
  };
  // Starts the thread; without one, Wait says false.
  explicit ListingHalf(Setup setup);
  ~ListingHalf();  // stops the thread and waits for it
  ListingHalf(const ListingHalf&) = delete;
  ListingHalf& operator=(const ListingHalf&) = delete;

  // Waits for the thread; true when every record from `from` on was plain
  // and the results below hold them all.
  bool Wait();

  // The records listed, in order, every one readable and of a table.
  const SourceRecordList& records() const { return records_; }
  // The fingerprints of their derived entries (Database::DeriveEntries).
  const btree::FingerprintsByKey& derived() const { return derived_; }
  // Per key number, the keys of their unique indexes.
  const std::array<uint64_t, 256>& unique_keys() const { return unique_keys_; }
  // Where the scan here stood on its first record and read it from: the
  // copy's own scan goes on as this one did from a record where it stands
  // and reads alike (Database::ScanRecordRange).
  const btree::Database::ScanPlace& first_at() const { return first_at_; }
  const btree::Database::ScanPlace& first_read_from() const { return first_read_from_; }

 private:
  void Run();
  // Takes one record read whole; false when it is not plain.
  bool Take(btree::Database& source, int32_t number, const btree::Record& record);

  Setup setup_;
  SourceRecordList records_;
  btree::FingerprintsByKey derived_;
  std::array<uint64_t, 256> unique_keys_{};
  btree::Database::ScanPlace first_at_, first_read_from_;
  std::vector<std::string> keys_;  // scratch for the index keys of a record
  bool plain_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zem::dbcopy
