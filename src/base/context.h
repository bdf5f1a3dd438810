#pragma once
// Context: cancellation and an optional deadline carried down the calls of one
// task. A child ends when its parent ends. Long operations check Err() between
// pieces of work, sleep with SleepFor, and register OnCancel to stop something
// that is blocked (a child process, a transfer).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace bm {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // A context that never ends.
  static Context Background();

  // Canceled or DeadlineExceeded once the context has ended; success before.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits for d or until the context ends; returns Err() (success when the
  // whole time passed).
  Error SleepFor(Duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once if it has ended already),
  // unless the returned registration is dropped first. fn runs on the thread
  // that ends the context and must not block for long.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  std::shared_ptr<struct ContextState> state_;  // shared by copies
};

using CancelFunc = std::function<void()>;

// A child that also ends when its cancel function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration d);

}  // namespace bm
