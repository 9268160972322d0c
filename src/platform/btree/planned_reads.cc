#include "platform/btree/planned_reads.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::btree {

PlannedReads::PlannedReads(DbControlBlock* cb, std::vector<int32_t> nodes)
    : cb_(cb), nodes_(std::move(nodes)) {
  if (cb_ == nullptr || cb_->engine == nullptr || nodes_.empty()) return;
  if (nodes_.size() > (uint32_t(1) << 31)) return;  // read when asked for
  byte_order_ = cb_->byteOrder;
  fd_ = cb_->engine->pager->DuplicateDescriptor();
  if (fd_ < 0) return;
  try {
    slots_.reset(new Slot[kSlots]);
    reader_ = std::thread([this] { Read(); });
    ahead_ = true;
  } catch (const std::exception&) {
    // No memory or no thread: every node is read when it is asked for.
  }
}

PlannedReads::~PlannedReads() {
  stop_.store(true);
  // A reader waiting for room sees the whole list taken and ends.
  taken_.store(uint32_t(nodes_.size()));
  taken_.notify_one();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) os::CloseFile(fd_);
}

void PlannedReads::ReadRun(std::size_t at, std::size_t count) {
  // The run's slots are consecutive unless the ring wraps inside it.
  const std::size_t first = at % kSlots;
  if (first + count > kSlots) {
    const std::size_t head = kSlots - first;
    ReadRun(at, head);
    ReadRun(at + head, count - head);
    return;
  }
  // A slot's image and result lie apart: the run is read into a buffer and
  // spread over the slots.
  uint8_t buffer[kLongestRead * kNodeSize];
  std::size_t got = 0;
  const bool read =
      os::ReadAt(fd_, buffer, count * kNodeSize, NodeOffset(uint32_t(nodes_[at])), &got);
  for (std::size_t i = 0; i < count; ++i) {
    Slot& slot = slots_[first + i];
    if (!read) {
      slot.rc = kErrIo;
    } else if (got < (i + 1) * kNodeSize) {
      slot.rc = kErrNodeRange;
    } else {
      std::memcpy(slot.image, buffer + i * kNodeSize, kNodeSize);
      slot.rc = kOk;
      slot.checksum_ok = NodeChecksumOk(slot.image, byte_order_);
    }
  }
}

void PlannedReads::Read() {
  std::size_t at = 0;
  while (at < nodes_.size() && !stop_.load(std::memory_order_relaxed)) {
    // Room for the next batch: the caller has taken what lay there before.
    const std::size_t batch_end = std::min(nodes_.size(), at + kPublish);
    while (batch_end > taken_.load(std::memory_order_acquire) + kSlots) {
      reader_waits_.store(true, std::memory_order_seq_cst);
      const uint32_t taken = taken_.load(std::memory_order_seq_cst);
      if (batch_end > taken + kSlots) taken_.wait(taken);
      reader_waits_.store(false, std::memory_order_relaxed);
    }
    while (at < batch_end) {
      std::size_t run = 1;
      while (run < kLongestRead && at + run < batch_end &&
             nodes_[at + run] == nodes_[at + run - 1] + 1) {
        ++run;
      }
      ReadRun(at, run);
      at += run;
    }
    read_.store(uint32_t(at), std::memory_order_seq_cst);
    if (caller_waits_.load(std::memory_order_seq_cst)) read_.notify_one();
  }
}

int PlannedReads::Next(NodeRecord* node, bool* checksum_ok) {
  const std::size_t at = taken_.load(std::memory_order_relaxed);
  if (at >= nodes_.size()) return kErrNodeRange;
  if (!ahead_) {
    taken_.store(uint32_t(at + 1), std::memory_order_relaxed);
    const int rc = diskread(cb_, node, nodes_[at]);
    if (rc == kOk && checksum_ok != nullptr) {
      *checksum_ok = NodeChecksumOk(node->bytes, cb_->byteOrder);
    }
    return rc;
  }
  while (read_.load(std::memory_order_acquire) <= at) {
    caller_waits_.store(true, std::memory_order_seq_cst);
    const uint32_t read = read_.load(std::memory_order_seq_cst);
    if (read <= at) read_.wait(read);
    caller_waits_.store(false, std::memory_order_relaxed);
  }
  const Slot& slot = slots_[at % kSlots];
  const int rc = slot.rc;
  if (rc == kOk) {
    std::memcpy(node->bytes, slot.image, kNodeSize);
    Store32(node->bytes + kNodeRecordNumber, uint32_t(nodes_[at]));
    if (checksum_ok != nullptr) *checksum_ok = slot.checksum_ok;
  }
  taken_.store(uint32_t(at + 1), std::memory_order_seq_cst);
  if (reader_waits_.load(std::memory_order_seq_cst)) taken_.notify_one();
  return rc;
}

}  // namespace zem::btree
