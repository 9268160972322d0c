// The records of a source database, listed from its record entries alone (its
// index entries are not consulted), each with the table it belongs to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"

namespace zem::dbcopy {

struct SourceRecord {
  int32_t number = 0;
  uint32_t table_id = 0;  // source table id; 0 when no table could be told
  int status = 0;         // 0, or the engine code that reading the record gave
};

// The records listed, in the order listed, in a few bytes each: a byte
// stream of the step from the previous record number and the table, both as
// variable-length numbers, with each table id kept once; a record that still
// needs its table worked out (unreadable, or of no table) is kept whole beside
// it, as they are few. About 2 bytes a record instead of 12.
//
// A list given a folder (SpillInto) keeps at most kHeldBytes of the stream in
// memory: each time that much is listed it goes to an unnamed file there, and
// is read back in blocks as the list is read. A list whose file cannot be
// made or written keeps its bytes in memory; one whose file cannot be read
// back ends its reading early and says so (status).
class SourceRecordList {
 public:
  static constexpr std::size_t kHeldBytes = std::size_t(4) << 20;

  SourceRecordList() = default;
  ~SourceRecordList();
  SourceRecordList(SourceRecordList&& other) noexcept { *this = std::move(other); }
  SourceRecordList& operator=(SourceRecordList&& other) noexcept;

  // Before the first Append: where the stream past kHeldBytes goes.
  void SpillInto(std::string folder) { spill_folder_ = std::move(folder); }
  void Append(const SourceRecord& record);
  std::size_t size() const { return size_; }
  // Bytes of the stream that went to the file.
  std::size_t spilled_bytes() const { return spilled_; }
  // Empties the list; the folder stays.
  void clear();
  // Makes room for about `records` more records (as much as is held in
  // memory). Room not filled takes address space only; without it, the list
  // grows as it goes.
  void ReserveRecords(std::size_t records) {
    std::size_t room = bytes_.size() + records * kTypicalStep;
    if (!spill_folder_.empty()) room = std::min(room, kHeldBytes + kLongestStep);
    try {
      bytes_.reserve(room);
    } catch (const std::exception&) {
    }
  }
  // 0, or kErrIo when the spilled stream could not be read back: a reading
  // of the list ended before its end.
  int status() const { return read_failed_ ? zem::btree::kErrIo : zem::btree::kOk; }

  class Iterator {
   public:
    SourceRecord operator*() const { return current_; }
    Iterator& operator++() {
      if (--left_ > 0) Decode();
      return *this;
    }
    bool operator!=(const Iterator& other) const { return left_ != other.left_; }

   private:
    friend class SourceRecordList;
    Iterator(const SourceRecordList* list, std::size_t left) : list_(list), left_(left) {
      if (left_ > 0) Decode();
    }
    void Decode();  // the next record into current_; at a failed read, the end
    uint32_t Varint() {
      uint32_t v = 0;
      for (int shift = 0; !failed_; shift += 7) {
        const uint8_t byte = Byte();
        v |= uint32_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return v;
      }
      return 0;
    }
    // The stream's byte at at_, from memory or the file.
    uint8_t Byte() {
      if (at_ >= list_->spilled_) return list_->bytes_[at_++ - list_->spilled_];
      return SpilledByte();
    }
    uint8_t SpilledByte();
    bool Fill();  // reads the spilled bytes from at_ on into block_

    const SourceRecordList* list_;
    std::size_t left_;    // records from the current one to the end
    std::size_t at_ = 0;  // in the whole stream, spilled bytes first
    std::size_t aside_ = 0;
    int32_t number_ = 0;
    SourceRecord current_;
    std::vector<uint8_t> block_;  // spilled bytes from block_at_ on
    std::size_t block_at_ = 0;
    bool failed_ = false;
  };
  Iterator begin() const { return Iterator(this, size_); }
  Iterator end() const { return Iterator(this, 0); }

  // The records kept whole, in the order listed.
  std::vector<SourceRecord>& aside() { return aside_; }
  // How many records are listed under each table id, as (id, count), those
  // kept whole under the ids they hold now; without reading the list.
  std::vector<std::pair<uint32_t, std::size_t>> TableCounts() const;

 private:
  static constexpr std::size_t kTypicalStep = 4;   // a table slot and a short step
  static constexpr std::size_t kLongestStep = 10;  // two numbers of five bytes
  // Writes the bytes held to the spill file; false (nothing changed) when
  // that fails, and the list then spills no more.
  bool Spill();

  std::string spill_folder_;
  int spill_fd_ = -1;
  std::size_t spilled_ = 0;  // bytes of the stream in the file, before bytes_
  mutable bool read_failed_ = false;
  std::vector<uint8_t> bytes_;
  std::vector<SourceRecord> aside_;
  std::vector<uint32_t> table_ids_;       // slot 1 and up; slot 0 marks a record aside
  std::vector<std::size_t> slot_counts_;  // the records of each of table_ids_
  std::size_t size_ = 0;
  int32_t last_number_ = 0;
  std::size_t last_slot_ = 0;  // of the table of the last record appended
};

// Lists every record of `source` in record-number order. A record that cannot
// be read is listed with its status and attributed to a table all the same, so
// that it is reported among that table's records: the table id in its first
// chunk when that names a table, else the table of the nearest readable
// record before it (after it when there is none), else the first table.
// Returns the engine code of a walk that could not be completed.
// `readable`, when given, sees every record that reads whole, in the same pass
// (for work that needs every record once); a non-zero code from it ends the
// listing with that code.
using ReadableRecordVisitor = std::function<int(int32_t number, const zem::btree::Record&)>;

// ListSourceRecords in steps: ranges of records in rising order, listed here
// or elsewhere, then the tables of those that need one worked out.
class SourceRecordLister {
 public:
  explicit SourceRecordLister(SourceRecordList* records);  // clears *records
  // Lists the records that `bounds` take (Database::ScanRecordRange), which
  // follow those listed so far; the results of ListSourceRecords. A source
  // open for writing is listed whole.
  int List(zem::btree::Database& source, const zem::btree::Database::ScanBounds& bounds,
           const ReadableRecordVisitor& readable);
  // Lists a record read elsewhere that follows those listed so far, with
  // `table_id` 0 and its engine code when it was not read whole.
  void Take(const SourceRecord& record);
  // Works out the tables of the records that need one.
  void Finish(zem::btree::Database& source);

 private:
  SourceRecordList* records_;
  // The records still without a table, each with the table of the nearest
  // attributed readable record before and after it.
  std::vector<uint32_t> before_, after_;
  std::size_t waiting_ = 0;  // the first of them still waiting for `after`
  uint32_t last_readable_ = 0;
};

int ListSourceRecords(zem::btree::Database& source, SourceRecordList* records,
                      const ReadableRecordVisitor& readable = nullptr);

}  // namespace zem::dbcopy
