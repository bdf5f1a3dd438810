#pragma once
// An agent registered with a fake website and put into the program's ui()
// record, so that code asking ui().agent() gets a client that carries the
// device token. The agent does not run unless Run is called: only its client
// is used.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "app/ui.h"
#include "base/context.h"
#include "testing/fake_site.h"
#include "testing/temp_dir.h"

namespace bm::testing {

class RegisteredAgent {
 public:
  RegisteredAgent() : site_(FakeSite::HTTP()) {
    if (!site_) {
      ADD_FAILURE() << "the fake website did not start";
      return;
    }
    auto client = cloud::Client::New(site_->URL(), {});
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return;
    }
    auto reg = client->Register(Context::Background(), uploadapi::RegisterRequest{});
    if (!reg) {
      ADD_FAILURE() << reg.error().text();
      return;
    }
    token_ = reg->Token;
    dir_.Write("state.json", "{\"deviceId\":\"" + reg->ID + "\",\"token\":\"" + token_ + "\"}");
    cfg_.Client = *client;
    cfg_.StatePath = U8(dir_ / "state.json");
    install();
  }
  ~RegisteredAgent() {
    stop_();
    if (runner_.joinable()) runner_.join();
    app::ui().reset();
  }
  RegisteredAgent(const RegisteredAgent&) = delete;
  RegisteredAgent& operator=(const RegisteredAgent&) = delete;

  // Puts a new agent, its configuration changed by configure, in the first
  // one's place and runs it (registered already, it polls the site) until
  // this object goes.
  void Run(const std::function<void(agent::Config&)>& configure) {
    configure(cfg_);
    auto running = install();
    if (!running) return;
    auto [ctx, stop] = WithCancel(Context::Background());
    stop_ = stop;
    runner_ = std::thread([running, ctx = ctx] { (void)running->Run(ctx); });
  }

  FakeSite& site() { return *site_; }
  const std::string& token() const { return token_; }

 private:
  // A new agent from cfg_ in the program's record.
  std::shared_ptr<agent::Agent> install() {
    auto a = agent::Agent::New(cfg_);
    if (!a) {
      ADD_FAILURE() << a.error().text();
      return nullptr;
    }
    std::shared_ptr<agent::Agent> made(std::move(*a));
    app::ui().setAgent(made, nullptr);
    return made;
  }

  TempDir dir_;
  std::unique_ptr<FakeSite> site_;
  std::string token_;
  agent::Config cfg_;
  CancelFunc stop_ = [] {};
  std::thread runner_;
};

}  // namespace bm::testing
