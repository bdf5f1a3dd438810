#include "app/ui.h"

#include <mutex>
#include <utility>

#include "agent/agent.h"

namespace bm::app {

void UI::setAgent(std::shared_ptr<agent::Agent> agent, std::function<void()> stop) {
  std::lock_guard lock(mu_);
  agent_ = std::move(agent);
  stop_ = std::move(stop);
}

std::shared_ptr<agent::Agent> UI::runningAgent() const {
  std::lock_guard lock(mu_);
  return agent_;
}

std::optional<cloud::Client> UI::agent() const {
  auto running = runningAgent();  // the agent's own lock is taken after ours is released
  if (!running) return std::nullopt;
  return running->Client();
}

std::function<void()> UI::takeStop() {
  std::lock_guard lock(mu_);
  // Reading and emptying the field under one lock means that of two callers racing for the same
  // function only one gets it; the other receives an empty function.
  return std::exchange(stop_, nullptr);
}

void UI::setStartError(std::string text) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(text);
}

std::string UI::startError() const {
  std::lock_guard lock(mu_);
  return start_error_;
}

void UI::setPageAddress(std::string url) {
  std::lock_guard lock(mu_);
  page_ = std::move(url);
}

std::string UI::pageAddress() const {
  std::lock_guard lock(mu_);
  return page_;
}

bool UI::refusePageAddress(const std::string& url) {
  std::lock_guard lock(mu_);
  page_.clear();
  if (url == refused_) return false;
  refused_ = url;
  return true;
}

bool UI::markBrowserOpened() {
  std::lock_guard lock(mu_);
  // Asking before the address is known does not use up the one true answer.
  if (page_.empty() || browser_opened_) return false;
  browser_opened_ = true;
  return true;
}

void UI::reset() {
  std::lock_guard lock(mu_);
  agent_.reset();
  stop_ = nullptr;
  start_error_.clear();
  page_.clear();
  refused_.clear();
  browser_opened_ = false;
}

UI& ui() {
  static UI record;
  return record;
}

}  // namespace bm::app
