#pragma once
// The one record of the windowed program that the start-up, the status window
// and the stick writer share, under one lock (the window lock). It is held
// only to copy items in or out; nothing else is called while it is held.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/client.h"

namespace bm::agent {
class Agent;
}

namespace bm::app {

class UI {
 public:
  // The running agent and the function that stops it; set once by start.
  void setAgent(std::shared_ptr<agent::Agent> agent, std::function<void()> stop);
  std::shared_ptr<agent::Agent> runningAgent() const;
  // The agent's website client with the device token; none when no agent
  // runs or the PC is not registered yet.
  std::optional<cloud::Client> agent() const;
  // The stop function, taken out so that it runs once; none when there is none.
  std::function<void()> takeStop();

  void setStartError(std::string text);
  std::string startError() const;

  // The PC's page as the agent last reported it.
  void setPageAddress(std::string url);
  std::string pageAddress() const;
  // The agent reported an address that the browser may not open: the page
  // address is forgotten, so that no older one is opened in its place. True
  // the first time this address is refused.
  bool refusePageAddress(const std::string& url);
  // True exactly once: the first time it is asked after the page address is
  // known (the browser then opens by itself).
  bool markBrowserOpened();

  // Back to the record of a process that has started nothing (for tests).
  void reset();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<agent::Agent> agent_;
  std::function<void()> stop_;
  std::string start_error_;
  std::string page_;
  std::string refused_;  // the address refused last
  bool browser_opened_ = false;
};

// The process's one record.
UI& ui();

}  // namespace bm::app
