#pragma once
// A small bounded queue between the agent's threads. Senders never wait: a
// value that finds the queue full is refused. Receivers wait for a value, for
// the end of their context, or for a time on the agent's clock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace bm::agent {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full (the value is dropped).
  bool TrySend(T value) {
    std::vector<CancelFunc> wake;
    {
      std::lock_guard lock(mu_);
      if (values_.size() >= capacity_) return false;
      values_.push_back(std::move(value));
      for (auto& [id, fn] : timed_) wake.push_back(fn);
    }
    cv_.notify_all();
    for (auto& fn : wake) fn();
    return true;
  }

  // The next value, or none once ctx has ended.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !values_.empty() || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    return popLocked();
  }

  // The next value if one arrives within d on clock; none after d or once ctx
  // has ended.
  std::optional<T> ReceiveFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
    auto [wait, cancel] = WithCancel(ctx);
    unsigned long id;
    {
      std::lock_guard lock(mu_);
      if (auto v = popLocked()) return v;
      id = next_++;
      timed_.emplace(id, cancel);
    }
    // The sleep ends early when a value is sent or ctx ends; both are read
    // from the channel and ctx below, not from the sleep's error.
    (void)clock.Sleep(wait, d);
    cancel();
    std::lock_guard lock(mu_);
    timed_.erase(id);
    if (ctx.Done()) return std::nullopt;
    return popLocked();
  }

 private:
  std::optional<T> popLocked() {
    if (values_.empty()) return std::nullopt;
    T v = std::move(values_.front());
    values_.pop_front();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> values_;
  // Cancels the clock waits of ReceiveFor when a value comes.
  std::map<unsigned long, CancelFunc> timed_;
  unsigned long next_ = 0;
};

// A signal queue: a value without content.
struct Signal {};

}  // namespace bm::agent
