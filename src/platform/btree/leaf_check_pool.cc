/*
 * Passes a fixed set of blocks round from free_ to the caller's current_, on to ready_ and back to
 * free_, with mutex_ guarding the lists. A block taken off a list has one owner, who fills or
 * checks it without the lock. The caller repeats NextBlock, AddLeaf for each leaf and Submit, then
 * calls Finish once, which joins the workers before it merges their shares.
 */
#include "platform/btree/leaf_check_pool.h"

#include <sched.h>

#include <system_error>

namespace zem::btree {
namespace {

// Blocks lent out at once: the caller's, the workers' and those waiting.
constexpr int kBlocks = 8;

// Workers beside the caller: two where the process may use three processors
// or more, else one (the caller then checks what the worker cannot keep up
// with).
int WorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0
                       ? CPU_COUNT(&set)
                       : int(std::thread::hardware_concurrency());
  return cpus >= 3 ? 2 : 1;
}

}  // namespace

LeafCheckPool::LeafCheckPool(RecordIndexCheck& check) : check_(check), blocks_(kBlocks) {
  for (Block& block : blocks_) {
    block.images.reset(new uint8_t[std::size_t(kBlockNodes) * kNodeSize]);
    block.leaves.reserve(kBlockNodes);
    free_.push_back(&block);
  }
  const int workers = WorkerCount();
  shares_.reserve(std::size_t(workers));
  workers_.reserve(std::size_t(workers));
  try {
    for (int i = 0; i < workers; ++i) {
      // The share is made before its thread, so a thread that fails to start leaves one share
      // over, which the handler drops.
      shares_.push_back(check_.NewShare());
      workers_.emplace_back([this, share = shares_.back().get()] { Work(*share); });
    }
  } catch (const std::system_error&) {
    // No further thread: the caller checks what the workers started cannot.
    if (shares_.size() > workers_.size()) shares_.pop_back();
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process.
    Stop();
    throw;
  }
}

LeafCheckPool::~LeafCheckPool() { Stop(); }

void LeafCheckPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    stop_ = true;
  }
  ready_changed_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// The previous block must have been submitted, since current_ is overwritten. Without workers,
// free_ runs empty after eight blocks and HelpOnce then checks the oldest one.
uint8_t* LeafCheckPool::NextBlock() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (free_.empty()) {
    if (!HelpOnce(lock)) free_changed_.wait(lock);
  }
  current_ = free_.back();
  free_.pop_back();
  current_->leaves.clear();
  return current_->images.get();
}

void LeafCheckPool::AddLeaf(const uint8_t* node, const NodeLayout& layout, int count) {
  current_->leaves.push_back(Leaf{node, count, layout});
}

void LeafCheckPool::Submit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(current_);
    current_ = nullptr;
  }
  ready_changed_.notify_one();
}

void LeafCheckPool::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (HelpOnce(lock)) {
    }
    done_ = true;
  }
  ready_changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Thrown before any share is merged, so after a failure the check lacks what the workers
  // gathered.
  if (failure_) std::rethrow_exception(failure_);
  for (const std::unique_ptr<RecordIndexCheck>& share : shares_) check_.Absorb(*share);
  shares_.clear();
}

void LeafCheckPool::CheckBlock(RecordIndexCheck& check, const Block& block) {
  for (const Leaf& leaf : block.leaves) check.AddLeaf(leaf.node, leaf.layout, leaf.count);
}

bool LeafCheckPool::HelpOnce(std::unique_lock<std::mutex>& lock) {
  if (ready_.empty()) return false;
  Block* block = ready_.front();
  ready_.pop_front();
  lock.unlock();
  // Only the caller's thread feeds check_ itself, so the lock can be open here while workers take
  // other blocks.
  CheckBlock(check_, *block);
  lock.lock();
  free_.push_back(block);
  return true;
}

void LeafCheckPool::Work(RecordIndexCheck& share) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_changed_.wait(lock, [this] { return !ready_.empty() || done_; });
    // done_ alone lets the workers empty the queue first; stop_ makes them leave with blocks still
    // waiting.
    if (ready_.empty() || stop_) return;
    Block* block = ready_.front();
    ready_.pop_front();
    // After a failure the remaining blocks are only taken off the queue.
    const bool failed = failure_ != nullptr;
    lock.unlock();
    if (!failed) {
      try {
        CheckBlock(share, *block);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        lock.unlock();
      }
    }
    lock.lock();
    // Returned even after a failure, so that free_ does not run dry for the caller.
    free_.push_back(block);
    free_changed_.notify_one();
  }
}

}  // namespace zem::btree
