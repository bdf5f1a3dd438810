#include "app/start.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "app/build_settings.h"
#include "app/device_info.h"
#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "app/stick/iso_copies.h"
#include "app/stick/restart.h"
#include "app/stick/stick_job.h"
#include "app/ui.h"
#include "base/context.h"
#include "base/text.h"
#include "winsys/osversion.h"
#include "winsys/secure_dir.h"
#include "winsys/smbios.h"

namespace bm::app {

Website builtWebsite() { return {BM_BUILT_WEBSITE_URL, BM_BUILT_WEBSITE_PIN}; }
std::string builtReleaseKey() { return BM_BUILT_RELEASE_KEY; }
std::string confirmDigest() { return BM_BUILT_CONFIRM_DIGEST; }

agent::Config programConfig(const cloud::Client& client,
                            std::function<void(const std::string&)> logf) {
  agent::Config cfg;
  cfg.Client = client;
  cfg.StatePath = statePath();
  cfg.Info = deviceInfo;
  cfg.Logf = std::move(logf);
  cfg.Version = kClientVersion;
  cfg.Arch = kArch;
  cfg.App = "brindlemoor";
  cfg.Collect = sendFacts;
  cfg.Restart = restartToStick;
  cfg.USB = usbStatus;
  cfg.WriteUSB = startStick;
  cfg.CancelUSB = stopStick;
  // Every other hook stays empty: no backups, upgrades, installations,
  // diagnostics or device scans in this program.
  return cfg;
}

Result<std::unique_ptr<agent::Agent>> newAgent(std::function<void(const std::string&)> logf) {
  Website site = website();
  if (site.base.empty()) return Errorf("this build has no website address");
  // The device token travels in every request: never over plain HTTP.
  if (!site.base.starts_with("https://"))
    return Errorf("the website address {} does not begin with https://", Quote(site.base));
  auto client = cloud::Client::New(site.base, {site.pin});
  if (!client) return client.error();
  if (Error err = winsys::SecureDir(dataDir())) return err;
  return agent::Agent::New(programConfig(*client, std::move(logf)));
}

uploadapi::DeviceInfo deviceInfo() {
  return deviceInfoOf(winsys::ReadOSVersion(), winsys::SMBIOSSystem());
}

namespace {

// The background tasks of one start; the stop function waits for them.
struct Tasks {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;

  void done() {
    std::lock_guard lock(mu);
    --running;
    ended.notify_all();
  }
};

constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

void start() {
  auto logf = [](const std::string& line) { programLog().Print(line); };
  auto made = newAgent(logf);
  if (!made) {
    programLog().Printf("could not start: {}", made.error().text());
    ui().setStartError(made.error().text());
    return;
  }
  std::shared_ptr<agent::Agent> agent = std::move(*made);
  setClientSource([] { return ui().agent(); });

  // Named variables, not a structured binding: the lambdas below capture them.
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  auto tasks = std::make_shared<Tasks>();
  tasks->running = 2;
  // Detached: when a task does not end within the stop's wait, the process
  // ends without it.
  std::thread([agent, ctx, tasks]() mutable {
    // Before the loop, which alone starts stick jobs, so that no job's own
    // copy is taken for a leftover.
    removeLeftoverCopies();
    // Run ends only with the cancellation that the stop asked for.
    (void)agent->Run(ctx);
    // The task's hold on the agent goes before the stop learns that it ended,
    // so that the process, ending then, frees the agent with its connections.
    agent.reset();
    tasks->done();
  }).detach();
  agent->Gather();
  std::thread([ctx, tasks] {
    watchISOs(ctx);
    tasks->done();
  }).detach();

  auto stop = [cancel, tasks] {
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    cancel();
    // A stick job has a context of its own. Stopped and waited for, it
    // detaches its copy of the Windows download and removes it before the
    // process ends; else the copy of several GB would stay, attached.
    stopStick();
    {
      std::unique_lock lock(tasks->mu);
      if (!tasks->ended.wait_until(lock, deadline, [&] { return tasks->running == 0; }))
        programLog().Print("the agent did not stop within 10 seconds");
    }
    // Once more for a job that a command started meanwhile.
    stopStick();
    if (!waitStickJob(deadline - std::chrono::steady_clock::now()))
      programLog().Print("stick: the job did not stop within 10 seconds");
  };
  ui().setAgent(std::move(agent), std::move(stop));
}

}  // namespace bm::app
