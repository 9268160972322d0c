// Nodes of an open file read ahead of their use, in an order known before:
// a thread of its own reads them (neighbouring nodes in one read) into a
// bounded ring while the caller works on the ones before, so that the
// caller's time and the reads' overlap. A caller that finds its next node
// not yet read does not wait: it reads that node itself when the reader has
// not set out to, else the next ones nobody has, so that the two share the
// reads whichever is the slower.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/btree/engine_records.h"
#include "platform/btree/node_list.h"
#include "platform/btree/pager.h"

namespace zem::btree {

class PlannedReads {
 public:
  // Reads `nodes` of the file open in `cb` in that order. The file must
  // stay open while this object lives. Without a thread or a descriptor to be
  // had, each node is read when it is asked for.
  PlannedReads(DbControlBlock* cb, std::vector<int32_t> nodes);
  // The same for the file `pager` has open, in its byte order; without a
  // thread or a descriptor, each node is read through the pager. `nodes`
  // is not copied: its list must stay unchanged while this object lives.
  PlannedReads(Pager* pager, NodeList::View nodes);
  ~PlannedReads();  // stops the reads and waits for the thread
  PlannedReads(const PlannedReads&) = delete;
  PlannedReads& operator=(const PlannedReads&) = delete;

  // The next node of the list as diskread gives it (as stored, its number in
  // the record): kOk, kErrNodeRange past the end of the file, kErrIo; past
  // the end of the list, kErrNodeRange. With kOk, *checksum_ok (when given)
  // tells whether the node passes its checksum (NodeChecksumOk in the file's
  // byte order).
  int Next(NodeRecord* node, bool* checksum_ok = nullptr);
  // The node the last Next was for.
  int32_t last_node() const {
    const uint32_t at = taken_.load(std::memory_order_relaxed);
    return at == 0 ? kNoNode32 : nodes_[at - 1];
  }
  // True when Next has given every node of the list.
  bool done() const { return taken_.load(std::memory_order_relaxed) >= nodes_.size(); }
  // True when node `n` is the one Next gives.
  bool NextIs(int32_t n) const {
    const uint32_t at = taken_.load(std::memory_order_relaxed);
    return at < nodes_.size() && nodes_[at] == n;
  }

 private:
  static constexpr int32_t kNoNode32 = -1;
  static constexpr uint32_t kSlots = 512;      // nodes read ahead at most
  static constexpr uint32_t kLongestRead = 8;  // neighbouring nodes read at once
  struct Slot {
    uint8_t image[kNodeSize];
    int rc;
    bool checksum_ok;
    // One more than the list index whose node the slot holds; 0 for none.
    std::atomic<uint32_t> holds{0};
  };

  // Starts the reader on descriptor `fd`, which it closes.
  void Start(int fd);
  void Read();
  // Reads nodes [at, at + count) of the list, which are neighbours on disk,
  // into their slots.
  void ReadRun(uint32_t at, uint32_t count);
  // Reads node `at` of the list straight into `node`, on the caller's thread.
  int ReadHere(uint32_t at, NodeRecord* node, bool* checksum_ok);
  // Waits for room in the ring past list index `at`; false when stopped.
  bool WaitForRoom(uint32_t at);

  DbControlBlock* cb_ = nullptr;  // or pager_: the file read when no reader runs
  Pager* pager_ = nullptr;
  uint32_t byte_order_ = 0;
  std::vector<int32_t> owned_;  // the list, when given to keep
  NodeList::View nodes_;        // the list read
  int fd_ = -1;
  std::unique_ptr<Slot[]> slots_;
  // Counts of 32 bits: waiting on them is a futex of their own (a wider
  // atomic waits through a shared mutex). A list holds fewer nodes than a
  // file can (node numbers are below 2^31).
  std::atomic<uint32_t> claimed_{0};  // list nodes the reader or the caller has set out to read
  std::atomic<uint32_t> taken_{0};    // list nodes the caller has taken
  std::atomic<bool> reader_waits_{false};  // the caller wakes the reader only then
  std::atomic<bool> stop_{false};
  std::thread reader_;
  bool ahead_ = false;  // the reader runs
};

}  // namespace zem::btree
