#include "platform/dbcopy/source_records.h"

#include <algorithm>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::dbcopy {
namespace {

using zem::btree::Database;
using zem::btree::EntryKey;
using zem::btree::Record;
using zem::btree::Tree;

// The table id at the start of a record's first chunk, when that chunk exists
// and the id names a table of `source`; 0 otherwise.
uint32_t TableOfFirstChunk(Database& source, int32_t number) {
  Tree::Cursor cursor;
  EntryKey first{uint8_t(zem::btree::kKeyRecords), nullptr, 0, number, 0};
  if (source.tree().Seek(first, &cursor) != zem::btree::kOk || !cursor.valid()) return 0;
  EntryKey k = cursor.key();
  if (k.key_number != zem::btree::kKeyRecords || k.key_length != 0 || k.record != number ||
      k.chunk != 0) {
    return 0;
  }
  const uint8_t* e = cursor.entry();
  if (zem::btree::EntryDataLength(e) < 4) return 0;
  uint32_t id = zem::btree::LoadLE32(zem::btree::EntryData(e));
  return source.TableById(id) != nullptr ? id : 0;
}

// LEB128: seven bits a byte, low bits first, the top bit set on all but the
// last; into `out`, returning the byte after the last.
uint8_t* PutVarint(uint8_t* out, uint32_t v) {
  while (v >= 0x80) {
    *out++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *out++ = uint8_t(v);
  return out;
}

// Spilled bytes read back at a time.
constexpr std::size_t kReadBlock = std::size_t(64) << 10;

}  // namespace

SourceRecordList::~SourceRecordList() {
  if (spill_fd_ >= 0) os::CloseFile(spill_fd_);
}

SourceRecordList& SourceRecordList::operator=(SourceRecordList&& other) noexcept {
  if (this == &other) return *this;
  if (spill_fd_ >= 0) os::CloseFile(spill_fd_);
  spill_folder_ = std::move(other.spill_folder_);
  spill_fd_ = std::exchange(other.spill_fd_, -1);
  spilled_ = std::exchange(other.spilled_, 0);
  read_failed_ = std::exchange(other.read_failed_, false);
  bytes_ = std::move(other.bytes_);
  aside_ = std::move(other.aside_);
  table_ids_ = std::move(other.table_ids_);
  slot_counts_ = std::move(other.slot_counts_);
  size_ = std::exchange(other.size_, 0);
  last_number_ = std::exchange(other.last_number_, 0);
  last_slot_ = std::exchange(other.last_slot_, 0);
  return *this;
}

bool SourceRecordList::Spill() {
  if (spill_fd_ < 0) spill_fd_ = os::OpenUnnamedFile(spill_folder_, ".list-");
  if (spill_fd_ < 0 || !os::WriteAt(spill_fd_, bytes_.data(), bytes_.size(), spilled_)) {
    spill_folder_.clear();
    return false;
  }
  spilled_ += bytes_.size();
  bytes_.clear();
  return true;
}

void SourceRecordList::Append(const SourceRecord& record) {
  ++size_;
  if (!spill_folder_.empty() && bytes_.size() >= kHeldBytes) Spill();
  if (record.status != zem::btree::kOk || record.table_id == 0) {
    aside_.push_back(record);
    bytes_.push_back(0);
    return;
  }
  // Neighbouring records are mostly of few tables: the last one's slot first.
  if (last_slot_ >= table_ids_.size() || table_ids_[last_slot_] != record.table_id) {
    auto slot = std::find(table_ids_.begin(), table_ids_.end(), record.table_id);
    if (slot == table_ids_.end()) {
      slot = table_ids_.insert(table_ids_.end(), record.table_id);
      slot_counts_.push_back(0);
    }
    last_slot_ = std::size_t(slot - table_ids_.begin());
  }
  ++slot_counts_[last_slot_];
  uint8_t encoded[10];  // two numbers of at most five bytes each
  uint8_t* end = PutVarint(encoded, uint32_t(last_slot_) + 1);
  // The step wraps as unsigned: any order of numbers comes back exactly.
  end = PutVarint(end, uint32_t(record.number) - uint32_t(last_number_));
  bytes_.insert(bytes_.end(), encoded, end);
  last_number_ = record.number;
}

void SourceRecordList::clear() {
  std::string folder = std::move(spill_folder_);
  *this = SourceRecordList();
  spill_folder_ = std::move(folder);
}

std::vector<std::pair<uint32_t, std::size_t>> SourceRecordList::TableCounts() const {
  std::vector<std::pair<uint32_t, std::size_t>> counts;
  for (std::size_t slot = 0; slot < table_ids_.size(); ++slot)
    counts.emplace_back(table_ids_[slot], slot_counts_[slot]);
  for (const SourceRecord& r : aside_) {
    auto same = std::find_if(counts.begin(), counts.end(),
                             [&r](const auto& c) { return c.first == r.table_id; });
    if (same == counts.end()) {
      counts.emplace_back(r.table_id, 1);
    } else {
      ++same->second;
    }
  }
  return counts;
}

void SourceRecordList::Iterator::Decode() {
  const uint32_t slot = Varint();
  if (slot == 0 && !failed_) {
    current_ = list_->aside_[aside_++];
    return;
  }
  const uint32_t step = Varint();
  if (failed_) {
    list_->read_failed_ = true;
    left_ = 0;
    return;
  }
  number_ = int32_t(uint32_t(number_) + step);
  current_ = SourceRecord{number_, list_->table_ids_[slot - 1], zem::btree::kOk};
}

uint8_t SourceRecordList::Iterator::SpilledByte() {
  if ((at_ < block_at_ || at_ >= block_at_ + block_.size()) && !Fill()) {
    failed_ = true;
    return 0;
  }
  return block_[at_++ - block_at_];
}

bool SourceRecordList::Iterator::Fill() {
  block_.resize(std::min(kReadBlock, list_->spilled_ - at_));
  block_at_ = at_;
  std::size_t got = 0;
  if (os::ReadAt(list_->spill_fd_, block_.data(), block_.size(), at_, &got) &&
      got == block_.size()) {
    return true;
  }
  block_.clear();
  return false;
}

SourceRecordLister::SourceRecordLister(SourceRecordList* records) : records_(records) {
  records_->clear();
}

void SourceRecordLister::Take(const SourceRecord& r) {
  if (r.status == zem::btree::kOk && r.table_id != 0) {
    last_readable_ = r.table_id;
    for (; waiting_ < after_.size(); ++waiting_) after_[waiting_] = r.table_id;
  } else {
    before_.push_back(last_readable_);
    after_.push_back(0);
  }
  records_->Append(r);
}

int SourceRecordLister::List(Database& source, const Database::ScanBounds& bounds,
                             const ReadableRecordVisitor& readable) {
  int visit_rc = zem::btree::kOk;
  const Database::RecordVisitor visit = [&](int32_t number, int status, const Record* record) {
    Take(SourceRecord{number, status == zem::btree::kOk ? record->table_id : 0, status});
    if (readable && status == zem::btree::kOk) visit_rc = readable(number, *record);
    return visit_rc == zem::btree::kOk;
  };
  // A file open for writing is scanned whole, as it allows.
  const int rc =
      source.pager().writable() ? source.ScanRecords(visit) : source.ScanRecordRange(bounds, visit);
  if (visit_rc != zem::btree::kOk) return visit_rc;
  return rc;
}

void SourceRecordLister::Finish(Database& source) {
  // An unreadable record takes the table its first chunk names; else, as a
  // record of no table, the table of the nearest readable one before it, or
  // after it for a leading run, or the first table.
  const uint32_t first_table = source.tables().empty() ? 0 : source.tables().front().id;
  std::vector<SourceRecord>& aside = records_->aside();
  for (std::size_t i = 0; i < aside.size(); ++i) {
    SourceRecord& r = aside[i];
    if (r.status != zem::btree::kOk) r.table_id = TableOfFirstChunk(source, r.number);
    if (r.table_id == 0) r.table_id = before_[i];
    if (r.table_id == 0) r.table_id = after_[i] != 0 ? after_[i] : first_table;
  }
}

int ListSourceRecords(Database& source, SourceRecordList* records,
                      const ReadableRecordVisitor& readable) {
  SourceRecordLister lister(records);
  const int rc = lister.List(source, {}, readable);
  if (rc != zem::btree::kOk) return rc;
  lister.Finish(source);
  return zem::btree::kOk;
}

}  // namespace zem::dbcopy
