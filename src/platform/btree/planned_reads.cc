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
namespace {

constexpr int kSpinsBeforeYield = 4096;

void Pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

PlannedReads::PlannedReads(DbControlBlock* cb, std::vector<int32_t> nodes)
    : cb_(cb), owned_(std::move(nodes)), nodes_(NodeList::View::Of(owned_)) {
  if (cb_ == nullptr || cb_->engine == nullptr || nodes_.empty()) return;
  if (nodes_.size() > (uint32_t(1) << 31)) return;  // read when asked for
  byte_order_ = cb_->byteOrder;
  Start(cb_->engine->pager->DuplicateDescriptor());
}

PlannedReads::PlannedReads(Pager* pager, NodeList::View nodes) : pager_(pager), nodes_(nodes) {
  byte_order_ = pager_->fields().byte_order;
  if (nodes_.empty() || nodes_.size() > (uint32_t(1) << 31)) return;
  Start(pager_->DuplicateDescriptor());
}

void PlannedReads::Start(int fd) {
  fd_ = fd;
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

void PlannedReads::ReadRun(uint32_t at, uint32_t count) {
  // A slot's image and result lie apart: the run is read into a buffer and
  // spread over the slots.
  uint8_t buffer[kLongestRead * kNodeSize];
  std::size_t got = 0;
  const bool read =
      os::ReadAt(fd_, buffer, count * kNodeSize, NodeOffset(uint32_t(nodes_[at])), &got);
  for (uint32_t i = 0; i < count; ++i) {
    Slot& slot = slots_[(at + i) % kSlots];
    if (!read) {
      slot.rc = kErrIo;
    } else if (got < (i + 1) * kNodeSize) {
      slot.rc = kErrNodeRange;
    } else {
      std::memcpy(slot.image, buffer + i * kNodeSize, kNodeSize);
      slot.rc = kOk;
      slot.checksum_ok = NodeChecksumOk(slot.image, byte_order_);
    }
    slot.holds.store(at + i + 1, std::memory_order_release);
  }
}

bool PlannedReads::WaitForRoom(uint32_t at) {
  while (at >= taken_.load(std::memory_order_acquire) + kSlots) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    reader_waits_.store(true, std::memory_order_seq_cst);
    const uint32_t taken = taken_.load(std::memory_order_seq_cst);
    if (at >= taken + kSlots) taken_.wait(taken);
    reader_waits_.store(false, std::memory_order_relaxed);
  }
  return !stop_.load(std::memory_order_relaxed);
}

void PlannedReads::Read() {
  const auto size = uint32_t(nodes_.size());
  for (uint32_t at = claimed_.load(std::memory_order_acquire); at < size;
       at = claimed_.load(std::memory_order_acquire)) {
    if (!WaitForRoom(at)) return;
    // Neighbours on disk are read at once, as far as the ring has room.
    const uint32_t room = taken_.load(std::memory_order_acquire) + kSlots - at;
    uint32_t run = 1;
    while (run < std::min(kLongestRead, room) && at + run < size &&
           nodes_[at + run] == nodes_[at + run - 1] + 1) {
      ++run;
    }
    // The caller may have taken node `at` itself in the meantime.
    uint32_t expected = at;
    if (!claimed_.compare_exchange_strong(expected, at + run, std::memory_order_acq_rel)) continue;
    ReadRun(at, run);
  }
}

int PlannedReads::ReadHere(uint32_t at, NodeRecord* node, bool* checksum_ok) {
  std::size_t got = 0;
  if (!os::ReadAt(fd_, node->bytes, kNodeSize, NodeOffset(uint32_t(nodes_[at])), &got)) {
    return kErrIo;
  }
  if (got < kNodeSize) return kErrNodeRange;
  Store32(node->bytes + kNodeRecordNumber, uint32_t(nodes_[at]));
  if (checksum_ok != nullptr) *checksum_ok = NodeChecksumOk(node->bytes, byte_order_);
  return kOk;
}

int PlannedReads::Next(NodeRecord* node, bool* checksum_ok) {
  const uint32_t at = taken_.load(std::memory_order_relaxed);
  if (at >= nodes_.size()) return kErrNodeRange;
  int rc = kOk;
  if (!ahead_) {
    if (cb_ != nullptr) {
      rc = diskread(cb_, node, nodes_[at]);
    } else {
      rc = pager_->ReadStored(uint32_t(nodes_[at]), node->bytes);
      if (rc == kOk) Store32(node->bytes + kNodeRecordNumber, uint32_t(nodes_[at]));
    }
    if (rc == kOk && checksum_ok != nullptr) {
      *checksum_ok = NodeChecksumOk(node->bytes, byte_order_);
    }
    taken_.store(at + 1, std::memory_order_relaxed);
    return rc;
  }
  Slot& slot = slots_[at % kSlots];
  uint32_t unclaimed = at;
  if (slot.holds.load(std::memory_order_acquire) != at + 1 &&
      claimed_.load(std::memory_order_acquire) == at &&
      claimed_.compare_exchange_strong(unclaimed, at + 1, std::memory_order_acq_rel)) {
    // The reader is behind: this node is read here rather than waited for.
    rc = ReadHere(at, node, checksum_ok);
  } else {
    // The reader has the node in hand, or in its slot already. While it is
    // in hand, the caller reads the next nodes nobody has claimed into their
    // slots, as the reader would.
    for (int spins = 0; slot.holds.load(std::memory_order_acquire) != at + 1;) {
      uint32_t next = claimed_.load(std::memory_order_acquire);
      if (next < nodes_.size() && next < at + kSlots) {
        if (claimed_.compare_exchange_strong(next, next + 1, std::memory_order_acq_rel)) {
          ReadRun(next, 1);
        }
      } else if (spins++ < kSpinsBeforeYield) {
        Pause();
      } else {
        std::this_thread::yield();
      }
    }
    rc = slot.rc;
    if (rc == kOk) {
      std::memcpy(node->bytes, slot.image, kNodeSize);
      Store32(node->bytes + kNodeRecordNumber, uint32_t(nodes_[at]));
      if (checksum_ok != nullptr) *checksum_ok = slot.checksum_ok;
    }
  }
  taken_.store(at + 1, std::memory_order_seq_cst);
  if (reader_waits_.load(std::memory_order_seq_cst)) taken_.notify_one();
  return rc;
}

}  // namespace zem::btree
