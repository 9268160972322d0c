// Runs a RecordIndexCheck on a second thread: the leaves handed in are
// copied into batches, and the worker decodes their records and derives
// their index keys while the caller reads and checks the next nodes. The
// check sees the leaves in the order handed in, one at a time, as if it were
// called directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/btree/node.h"
#include "platform/btree/verify_records.h"

namespace zem::btree {

class LeafCheckThread {
 public:
  // `check` must outlive this object and must not be used by the caller
  // until Finish has returned. Without a thread to be had, the leaves are
  // checked on the caller's thread.
  explicit LeafCheckThread(RecordIndexCheck& check);
  ~LeafCheckThread();  // waits for the worker
  LeafCheckThread(const LeafCheckThread&) = delete;
  LeafCheckThread& operator=(const LeafCheckThread&) = delete;

  // RecordIndexCheck::AddLeaf, on the worker: the leaf is copied.
  void AddLeaf(const uint8_t* node, const NodeLayout& layout, int count);
  // Waits until every leaf has been checked; rethrows what the worker threw
  // (memory that ran out).
  void Finish();

 private:
  struct Leaf {
    uint8_t image[kNodeSize];
    NodeLayout layout;
    int count;
  };
  static constexpr std::size_t kBatchLeaves = 256;

  void Work();
  // Hands the filling batch to the worker once it has taken the last one.
  void Hand();

  RecordIndexCheck& check_;
  std::vector<Leaf> filling_;
  std::vector<Leaf> handed_;  // the worker's, while `busy_`
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;  // handed_ holds a batch the worker has not finished
  bool done_ = false;  // no more batches come
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace zem::btree
