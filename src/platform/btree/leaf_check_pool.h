// Runs a RecordIndexCheck beside the pass over the node file: the caller
// reads nodes into blocks the pool lends, names the leaves of each block and
// hands the block in; workers decode the leaves' records and derive their
// index keys while the caller reads and checks the next blocks. Each worker
// feeds a share of the check of its own (RecordIndexCheck::NewShare), and
// the caller helps with a waiting block instead of idling when no block is
// free; Finish adds every share into the check. The leaves are thus fed in
// no fixed order, which the check allows; it reports nothing while fed, so
// the findings do not depend on which thread saw which leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/btree/node.h"
#include "platform/btree/verify_records.h"

namespace zem::btree {

class LeafCheckPool {
 public:
  // Nodes a block holds (128 KiB).
  static constexpr uint32_t kBlockNodes = 128;

  // `check` must outlive this object and must not be used by the caller
  // until Finish has returned. Workers are started as the processors
  // allow; without any, the caller checks every block itself.
  explicit LeafCheckPool(RecordIndexCheck& check);
  ~LeafCheckPool();  // stops and waits for the workers
  LeafCheckPool(const LeafCheckPool&) = delete;
  LeafCheckPool& operator=(const LeafCheckPool&) = delete;

  // A block of kBlockNodes node images for the caller to fill, in use until
  // Submit; waits for a free one (checking a waiting block meanwhile).
  uint8_t* NextBlock();
  // A leaf in the block NextBlock gave, as for RecordIndexCheck::AddLeaf;
  // `node` must stay unchanged until Submit.
  void AddLeaf(const uint8_t* node, const NodeLayout& layout, int count);
  // Hands the block NextBlock gave, with its leaves, to the workers.
  void Submit();
  // Waits until every leaf has been checked and adds the workers' shares
  // into the check; rethrows what a worker threw (memory that ran out).
  void Finish();

 private:
  struct Leaf {
    const uint8_t* node;
    int count;
    NodeLayout layout;
  };
  struct Block {
    std::unique_ptr<uint8_t[]> images;
    std::vector<Leaf> leaves;
  };

  void Work(RecordIndexCheck& share);
  static void CheckBlock(RecordIndexCheck& check, const Block& block);
  // Checks a waiting block on the caller's thread; false when none waits.
  bool HelpOnce(std::unique_lock<std::mutex>& lock);
  void Stop();

  RecordIndexCheck& check_;
  std::vector<Block> blocks_;
  Block* current_ = nullptr;  // the caller's, between NextBlock and Submit
  std::mutex mutex_;
  std::condition_variable ready_changed_;  // for the workers: a block waits, or the end
  std::condition_variable free_changed_;   // for the caller: a block came free
  std::vector<Block*> free_;
  std::deque<Block*> ready_;
  bool done_ = false;  // no more blocks come: the workers end once none waits
  bool stop_ = false;  // the workers end without checking what waits
  std::exception_ptr failure_;
  std::vector<std::unique_ptr<RecordIndexCheck>> shares_;  // one per worker
  std::vector<std::thread> workers_;
};

}  // namespace zem::btree
