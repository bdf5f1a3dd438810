#pragma once
// Start-up of the windowed program's normal mode: the website agent with this
// program's hooks, its loop and the ISO watcher in the background, and the
// settings this build was made with.

#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/result.h"
#include "uploadapi/device.h"

namespace bm::app {

// Windows reports a drive without a medium ("There is no disk in the
// drive") to the calling thread instead of waiting for a person to answer a
// box, in this process and the children it starts (they inherit the mode).
// The first thing main does; nothing in the Linux build.
void failCriticalErrorsQuietly();

// The website this program talks to.
struct Website {
  std::string base;  // "https://..." without a trailing slash; empty: none
  std::string pin;   // unpadded base64url SHA-256 of its certificate; empty: system roots
};

// The build settings (see the README's build settings).
Website builtWebsite();
std::string stickTestSwitch();
std::string builtReleaseKey();  // standard base64 of an Ed25519 public key, or empty
std::string confirmDigest();    // SHA-256 hex of the confirmation word

// The website of this run: the build's; the Linux build takes the simulated
// PC's `website` instead when it names one.
Website website();
// The imaging tool's release key of this run: the build's; the Linux build
// takes the simulated PC's `website.releaseKey` instead when it has one.
std::string releaseKey();

// The agent's configuration as this program fills it.
agent::Config programConfig(const cloud::Client& client,
                            std::function<void(const std::string&)> logf);

// The website client and the agent, after securing the data folder.
Result<std::unique_ptr<agent::Agent>> newAgent(std::function<void(const std::string&)> logf);

// This PC's device record (the agent's Info hook).
uploadapi::DeviceInfo deviceInfo();

// Starts the agent's loop, a first collect and the ISO watcher, and keeps the
// agent and its stop function in ui(); on failure keeps the start error
// there instead. The stop function cancels them and waits up to 10 seconds.
void start();

}  // namespace bm::app
