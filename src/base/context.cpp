/*
 * Implements contexts as shared states that end once, by cancellation, by a deadline or through
 * their parent. These ends all go through finish, which records the error, wakes waiters and then
 * runs the registered callbacks. A child hangs a callback on its parent to pass the end down, and
 * a single background thread ends states whose deadline has come. Each state has its own mutex for
 * its error and callbacks; the timer's queue has another, and neither is held while callbacks run.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bm {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, when the context ends
  std::optional<Context::Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  // Starts at 1 because 0 is the id of an empty or moved-from registration.
  unsigned long next_id = 1;
  Context::Registration parent_link;  // removed when this context is dropped
};

namespace {

// Ends state with err: the first end wins; callbacks run outside the lock.
void finish(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<unsigned long, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    // Taking the callbacks out under the lock lets them call Err() or OnCancel on this same
    // context without deadlock, and makes each run once.
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

// One thread ends contexts whose deadline has passed, so that OnCancel
// callbacks run on time even when nobody is waiting.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;  // lives until the process ends
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    queue_.emplace(at, std::move(s));
    // The new deadline may be earlier than the one the thread is waiting for, so it must look at
    // the queue again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        // The wait releases the lock, but only this loop erases entries, so the key it refers to
        // stays valid.
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto s = first->second.lock();
      queue_.erase(first);
      if (!s) continue;
      // Callbacks may create contexts with deadlines, and Add takes this same mutex.
      lock.unlock();
      finish(s, DeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

std::pair<Context, CancelFunc> child(const Context& parent,
                                     std::optional<Context::Clock::time_point> at) {
  Context c;
  c.state_ = std::make_shared<ContextState>();
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: a one-hour child of a parent with five seconds left gets the five
  // seconds.
  if (parent_deadline && (!at || *parent_deadline < *at)) at = parent_deadline;
  c.state_->deadline = at;
  std::weak_ptr<ContextState> weak = c.state_;
  if (parent.state_) {
    // Weak both ways: a parent must not keep its children alive, nor they it.
    std::weak_ptr<ContextState> weak_parent = parent.state_;
    // If the parent has already ended, this runs at once and the child is returned already ended,
    // with the parent's error.
    c.state_->parent_link = parent.OnCancel([weak, weak_parent] {
      auto s = weak.lock();
      if (!s) return;
      Context p;
      p.state_ = weak_parent.lock();
      finish(s, p.state_ ? p.Err() : Canceled);
    });
  }
  if (at) DeadlineTimer::Get().Add(*at, weak);
  // Holds the state weakly, so calling it after the last copy of the context is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) finish(s, Canceled);
  };
  return {c, cancel};
}

}  // namespace

Context Context::Background() { return Context{}; }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  // The deadline counts as soon as it passes, even if the timer thread has not called finish yet.
  if (!state_->err && state_->deadline && Clock::now() >= *state_->deadline)
    return DeadlineExceeded;
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Error Context::SleepFor(Duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return {};
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return !state_->err.ok(); });
  // Err() locks the same mutex, which is not recursive.
  lock.unlock();
  return Err();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->err.ok(); });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard lock(state_->mu);
    // Checking and adding under one lock means fn is either left for finish or run below, never
    // lost between the two.
    if (!state_->err) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration, which is removed at the end of this block, once the new one
    // is in place.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    // Finds nothing if finish has already taken the callbacks; the destructor does not wait for
    // one that is running.
    s->callbacks.erase(id_);
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return child(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  return child(parent, at);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration d) {
  return child(parent, Context::Clock::now() + d);
}

}  // namespace bm
