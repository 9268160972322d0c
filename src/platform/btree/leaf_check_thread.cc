/*
 * Passes leaves to a worker in batches through two vectors that trade places. The caller fills one
 * without the lock while the worker checks the other, and busy_ says whose turn it is. Finish
 * hands over the last part batch, joins the worker and reports its failure.
 */
#include "platform/btree/leaf_check_thread.h"

#include <cstring>
#include <system_error>

namespace zem::btree {

LeafCheckThread::LeafCheckThread(RecordIndexCheck& check) : check_(check) {
  filling_.reserve(kBatchLeaves);
  handed_.reserve(kBatchLeaves);
  try {
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No second thread: AddLeaf checks each leaf at once.
  }
}

LeafCheckThread::~LeafCheckThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  // Leaves still in filling_ are not handed over here; only Finish does that.
  if (worker_.joinable()) worker_.join();
}

void LeafCheckThread::AddLeaf(const uint8_t* node, const NodeLayout& layout, int count) {
  if (!worker_.joinable()) {
    check_.AddLeaf(node, layout, count);
    return;
  }
  filling_.emplace_back();
  Leaf& leaf = filling_.back();
  std::memcpy(leaf.image, node, kNodeSize);
  leaf.layout = layout;
  leaf.count = count;
  if (filling_.size() == kBatchLeaves) Hand();
}

void LeafCheckThread::Hand() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting for the worker limits the copies to two batches and keeps the leaves in order.
  changed_.wait(lock, [this] { return !busy_; });
  handed_.swap(filling_);
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
  filling_.clear();
}

void LeafCheckThread::Finish() {
  if (worker_.joinable()) {
    if (!filling_.empty()) Hand();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  // Read without the lock, as the join has ended the worker's writes.
  if (failure_) std::rethrow_exception(failure_);
}

void LeafCheckThread::Work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return busy_ || done_; });
    // busy_ decides before done_, so a batch handed over just before the end is still checked.
    if (!busy_) return;  // done, nothing left
    lock.unlock();
    // After a failure the remaining leaves are only taken off the queue.
    if (!failure_) {
      try {
        for (const Leaf& leaf : handed_) check_.AddLeaf(leaf.image, leaf.layout, leaf.count);
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    lock.lock();
    handed_.clear();
    busy_ = false;
    lock.unlock();
    changed_.notify_all();
  }
}

}  // namespace zem::btree
