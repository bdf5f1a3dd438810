#pragma once
// An agent registered with a fake website and put into the program's ui()
// record, so that code asking ui().agent() gets a client that carries the
// device token. The agent does not run: only its client is used.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    agent::Config cfg;
    cfg.Client = *client;
    cfg.StatePath = U8(dir_ / "state.json");
    auto a = agent::Agent::New(cfg);
    if (!a) {
      ADD_FAILURE() << a.error().text();
      return;
    }
    app::ui().setAgent(std::shared_ptr<agent::Agent>(std::move(*a)), nullptr);
  }
  ~RegisteredAgent() { app::ui().reset(); }
  RegisteredAgent(const RegisteredAgent&) = delete;
  RegisteredAgent& operator=(const RegisteredAgent&) = delete;

  FakeSite& site() { return *site_; }
  const std::string& token() const { return token_; }

 private:
  TempDir dir_;
  std::unique_ptr<FakeSite> site_;
  std::string token_;
};

}  // namespace bm::testing
