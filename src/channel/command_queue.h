// The ordered, thread-safe queue through which any thread posts work to the
// main window's GUI thread: command notifications (id and value) and the
// enabling and retitling of controls, which only the GUI thread may do.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

namespace zem::channel {

// A command notification. For CMD_LOG_LINE `value` is the address of a line
// block, owned by whoever takes the item from the queue.
struct PostedCommand {
  int id;
  std::intptr_t value;
};

// Enable or disable the control `control_id`.
struct PostedEnable {
  int control_id;
  bool enabled;
};

// Make `text` the text of the control `control_id`.
struct PostedText {
  int control_id;
  std::string text;
};

using PostedItem = std::variant<PostedCommand, PostedEnable, PostedText>;

class CommandQueue {
 public:
  // Called on the posting thread whenever a post finds the queue empty, so the
  // GUI side can schedule one drain. It may run after the GUI thread has
  // already taken the item, so a drain must accept an empty queue. It must not
  // post to this queue, neither itself nor by draining it on the spot (the
  // handlers post); the Qt window posts one queued event and returns.
  using Notifier = std::function<void()>;

  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Appends `item`. Items from one thread are taken in the order posted.
  void Post(PostedItem item);

  // Removes and returns every item queued at this moment, oldest first.
  std::deque<PostedItem> TakeAll();

  bool Empty() const;

  // Installs (or, with an empty function, removes) the notifier. Once this
  // returns, a previous notifier is no longer running and is not called again.
  void SetNotifier(Notifier notifier);

 private:
  mutable std::mutex mutex_;  // guards items_
  std::deque<PostedItem> items_;
  std::mutex notifier_mutex_;  // guards notifier_ and is held while it runs
  Notifier notifier_;
};

// The main window's queue, for the life of the process.
CommandQueue& MainWindowQueue();

}  // namespace zem::channel
