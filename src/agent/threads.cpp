/*
 * Keeps one record per thread in a list under a mutex, and each thread marks its own record done
 * as its last act. Joins happen outside that mutex, because a thread that is ending needs it once
 * more.
 */
#include "agent/threads.h"

#include <vector>

namespace bm::agent {

void ThreadGroup::Go(std::function<void()> fn) {
  std::vector<std::shared_ptr<Worker>> finished;
  auto w = std::make_shared<Worker>();
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Started under the lock, so that the thread's end always finds its
    // record complete.
    w->thread = std::thread([this, worker = w.get(), fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      worker->done = true;
    });
    workers_.push_back(w);
  }
  for (auto& f : finished) f->thread.join();
}

void ThreadGroup::Wait() {
  for (;;) {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      // The list is looked at afresh after each join, so threads added meanwhile are joined too.
      if (workers_.empty()) return;
      w = workers_.front();
      workers_.pop_front();
    }
    w->thread.join();
  }
}

}  // namespace bm::agent
