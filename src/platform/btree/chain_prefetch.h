// Reads a leaf chain ahead of its reader on a second thread. From the node
// the reader asks for, each node is read whole and its nextLeaf link (in the
// file's byte order) names the next one, up to kAhead nodes ahead of what
// the reader has taken. The links are only hints: the reader is given
// exactly the bytes the file holds at the node it asks for, and a reader
// that asks for another node starts the chain again from there. A read that
// fails, a node that is no leaf and the end of the chain end the read-ahead;
// the reader then reads the node itself and meets what the file holds.
//
// For a reader whose file does not change (the leaf chain of a compact's
// source, scattered over the file, read one node at a time).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/btree/file_format.h"

namespace zem::btree {

class ChainPrefetch {
 public:
  static constexpr std::size_t kAhead = 256;

  // `fd` stays open while this object lives; `nodes` is the number of
  // nodes the file holds. Without a thread to be had, Take answers false.
  ChainPrefetch(int fd, uint32_t byte_order, uint32_t nodes);
  ~ChainPrefetch();  // stops and waits for the thread
  ChainPrefetch(const ChainPrefetch&) = delete;
  ChainPrefetch& operator=(const ChainPrefetch&) = delete;

  // Node n's stored bytes into `out` (kNodeSize bytes) when the read-ahead
  // has or gets them; false when it cannot, and the caller reads the node.
  bool Take(uint32_t n, uint8_t* out);

 private:
  struct Slot {
    uint32_t node;
    uint8_t image[kNodeSize];
  };

  void Run();
  // Whether the read-ahead will deliver node n next without a restart.
  bool Delivers(uint32_t n) const;

  const int fd_;
  const uint32_t byte_order_;
  const uint32_t nodes_;
  std::vector<Slot> ring_;
  std::size_t head_ = 0;     // the oldest slot held
  std::size_t count_ = 0;    // slots held
  uint32_t next_ = kNoNode;  // the next node to read; kNoNode: none (ended or not started)
  uint64_t generation_ = 0;  // raised by every restart: a read under an older one is dropped
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace zem::btree
