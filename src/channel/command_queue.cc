#include "channel/command_queue.h"

#include <utility>

namespace zem::channel {

void CommandQueue::Post(PostedItem item) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = items_.empty();
    items_.push_back(std::move(item));
  }
  // Outside the queue lock: posting never waits for the GUI thread's TakeAll
  // while the notifier runs.
  if (was_empty) {
    std::lock_guard lock(notifier_mutex_);
    if (notifier_) notifier_();
  }
}

std::deque<PostedItem> CommandQueue::TakeAll() {
  std::deque<PostedItem> taken;
  std::lock_guard lock(mutex_);
  taken.swap(items_);
  return taken;
}

bool CommandQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void CommandQueue::SetNotifier(Notifier notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

CommandQueue& MainWindowQueue() {
  static CommandQueue queue;
  return queue;
}

}  // namespace zem::channel
