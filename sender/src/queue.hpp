#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace queue {

template <class T>
struct State {
  std::deque<T> items;
  std::size_t max_depth = 0;
  std::uint64_t drops = 0;  // nothing raises it: a full queue holds the producer back instead
  bool closed = false;
};

struct Stats {
  std::size_t capacity = 0;
  std::size_t max_depth = 0;
  std::uint64_t drops = 0;

  bool operator==(const Stats&) const = default;
};

// A hand-off of at most `capacity` items: producers wait while it is full, consumers never
// wait. Closing it is final; what is inside can still be popped.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      std::fputs("assertion failed: capacity > 0\n", stderr);
      std::abort();
    }
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends, waiting for room. False once the queue is closed; the item is then destroyed.
  bool push_wait(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return state_.closed || state_.items.size() < capacity_; });
    if (state_.closed) {
      lock.unlock();
      return false;
    }
    state_.items.push_back(std::move(item));
    state_.max_depth = std::max(state_.max_depth, state_.items.size());
    // A consumer finds the rest when it comes for this one.
    if (state_.items.size() == 1 && on_change_) on_change_();
    return true;
  }

  // The oldest item, or none at once when the queue is empty.
  std::optional<T> pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (state_.items.empty()) return item;
      item.emplace(std::move(state_.items.front()));
      state_.items.pop_front();
    }
    not_full_.notify_all();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      state_.closed = true;
      if (on_change_) on_change_();
    }
    not_full_.notify_all();
  }

  // Called when an item arrives in the empty queue and when it is closed, with the queue locked,
  // so a consumer that waits on something else can also wait for the queue (it never waits
  // here). It must neither block nor use the queue; an empty function removes it.
  void set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
  }

  bool is_closed_and_empty() const {
    std::lock_guard lock(mutex_);
    return state_.closed && state_.items.empty();
  }

  Stats stats() const {
    std::lock_guard lock(mutex_);
    return Stats{capacity_, state_.max_depth, state_.drops};
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  State<T> state_;
  std::function<void()> on_change_;
};

}  // namespace queue
