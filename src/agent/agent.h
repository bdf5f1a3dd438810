#pragma once
// The agent: this PC on the website. It registers the PC, polls the website,
// carries out its commands, runs queued tasks one at a time, runs backup jobs
// and upgrades in the background, and keeps its state in a file. The program
// plugs its own abilities in through the hooks of Config; an empty hook means
// "not supported here".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/chan.h"
#include "agent/state.h"
#include "agent/threads.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cloud/client.h"
#include "uploadapi/device.h"
#include "uploadapi/tasks.h"

namespace bm::agent {

class Job;

// What a hook that runs a tool gives back: its output even when it failed.
struct Output {
  std::string text;
  Error err;
};

struct Config {
  using Progress = std::function<void(const std::string&)>;

  cloud::Client Client;  // without a device token
  std::string StatePath;
  std::function<uploadapi::DeviceInfo()> Info;
  std::function<Result<int64_t>(const Context&, Job&)> Backup;  // bytes written
  std::function<void(const std::string&)> Logf;                 // one finished line
  std::chrono::nanoseconds PollWait{}, BusyInterval{};
  std::string Version, Arch;
  std::vector<uint8_t> ReleaseKey;
  std::string UpdateDir;
  std::function<Error(const std::string& file, const std::string& version)> ApplyUpgrade;
  std::function<std::pair<std::string, std::string>()> Hardware;  // machine ID, disk ID
  std::function<void(bool machine_changed)> Moved;
  std::function<Result<std::string>(const Context&, const cloud::Client&, const Progress&)>
      Collect;  // a summary
  std::function<Output(const Context&, const cloud::Client&, const uploadapi::Assignment&,
                       const Progress&)>
      Deploy;
  std::function<Output(const Context&, const uploadapi::Diagnostic&)> Diagnose;
  std::function<Error()> Restart;
  std::function<std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>>()>
      USB;
  std::function<Error(const std::string&)> WriteUSB;
  std::function<void()> CancelUSB;
  std::function<Error()> Uninstall;
  std::function<Result<std::vector<uploadapi::MissingDevice>>(const Context&)> FindMissing;
  std::chrono::nanoseconds MissingEvery{};
  std::string App;
  std::function<Result<std::vector<uploadapi::ScanDevice>>(const Context&)> Scan;
  // Every wait and every "now" of the agent; nullptr is SystemClock().
  bm::Clock* Clock = nullptr;
};

// How far a backup job has come.
struct Progress {
  std::string Phase;
  bool Busy = false;  // no byte counts to show
  int64_t Done = 0;
  int64_t Total = 0;
  bool WaitingClaim = false;
};

// One running backup job, handed to the Backup hook.
class Job {
 public:
  std::string Origin;  // "web", "initial"
  bool Full = false;
  bool Gold = false;
  cloud::Client Client;  // with the device token
  Time Started;

  // Where the job's progress comes from, and the upload it makes; the hook
  // sets them as it goes.
  void SetSource(std::function<Progress()> source);
  void SetUploadID(std::string id);
  // The progress ("Starting", busy, until there is a source) and the upload.
  std::pair<Progress, std::string> Snapshot() const;

 private:
  mutable std::mutex mu_;  // taken inside the agent's lock, never around it
  std::function<Progress()> source_;
  std::string uploadID_;
};

// A snapshot of the agent for the window.
struct AgentView {
  bool Registered = false;
  bool Connected = false;
  std::string LastError;
  std::string Code;
  std::string CodeDisplay;
  std::string PageURL;
  std::string Owner;
  std::string DeviceID;
  uploadapi::DeviceStatus Device;
  std::vector<uploadapi::DriverSuggestion> Suggestions;
  std::optional<uploadapi::ScanResponse> Scan;
  Time ScannedAt;
  std::string Gathered;
  std::string GatherError;
};

class Agent {
 public:
  // Reads the state file (creating its folder) and settles what the last run
  // left: a changed machine, an interrupted backup.
  static Result<std::unique_ptr<Agent>> New(Config cfg);
  // Waits for the jobs and upgrades still running.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Registers, polls and works until ctx ends; returns ctx.Err().
  Error Run(const Context& ctx);
  AgentView Status();
  // A client with the device token; none before registration.
  std::optional<cloud::Client> Client();
  // Queues a collect task.
  void Gather();
  // Cancels the running backup job; false when there is none.
  bool Cancel();

 private:
  struct Task {
    bool collect = false;
    bool thenBackup = false;
    uploadapi::Assignment assignment;
    std::optional<uploadapi::Diagnostic> diagnostic;
  };

  explicit Agent(Config cfg);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    cfg_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }
  bm::Clock& clock() { return *cfg_.Clock; }
  Time now() { return cfg_.Clock->Now(); }
  bool sleep(const Context& ctx, std::chrono::nanoseconds d);

  // Lock held.
  void save();
  uploadapi::DeviceStatus deviceStatus();
  Error startLocked(std::string_view origin, bool full, bool gold);
  void wakeLocked();
  void failUpgradeLocked(const std::string& version, const Error& err);
  std::optional<cloud::Client> clientLocked();

  void wake();
  void queueTask(Task t);
  void checkHardware();
  void runJob(const Context& base, const Context& ctx, const CancelFunc& cancel,
              std::shared_ptr<Job> job);

  // The poll loop.
  void firstWorkLocked();
  void forgetLocked();
  bool handleReply(const Context& ctx, const uploadapi::PollResponse& reply);
  Error registerDevice(const Context& ctx);
  void enroll(const Context& ctx, const std::string& token);
  void command(const uploadapi::Command& cmd);

  // Tasks.
  void setTask(const std::string& text);
  void taskWorker(const Context& ctx);
  void collect(const Context& ctx, const cloud::Client& client, bool then_backup);
  void deploy(const Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a);
  void runDiagnostic(const Context& ctx, const cloud::Client& client,
                     const uploadapi::Diagnostic& d);
  void report(const Context& ctx, const std::function<Error()>& send);
  void restart();
  void uninstall();
  void kickMissing();

  // Upgrades.
  void maybeUpgrade(const Context& ctx, const uploadapi::UpgradeOffer& offer, bool forced);
  void upgrade(const Context& ctx, const uploadapi::UpgradeOffer& offer);
  Result<std::string> download(const Context& ctx, const uploadapi::UpgradeOffer& offer);

  // Devices without drivers.
  void missingWatcher(const Context& ctx);
  Error checkMissing(const Context& ctx);

  Config cfg_;
  std::mutex mu_;  // the agent lock
  State st_;
  std::shared_ptr<Job> job_;
  CancelFunc cancelJob_;
  bool connected_ = false;
  std::string lastErr_;
  CancelFunc pollCancel_;
  Chan<Signal> jobsDone_{1};
  std::optional<Context> baseCtx_;
  std::string upgrading_;
  Chan<Task> tasks_{64};
  Chan<Signal> missingKick_{1};
  std::vector<uploadapi::DriverSuggestion> suggestions_;
  std::optional<uploadapi::ScanResponse> scan_;
  Time scannedAt_;
  std::string gathered_;
  std::string gatherErr_;
  std::string taskText_;
  Time taskWoke_;
  std::set<std::string> seen_;  // the poll loop's own, without the lock

  // Ends the waits that belong to no run (the upgrade's timer, the wait for a
  // stopped job) when the agent goes.
  Context life_;
  CancelFunc endLife_;
  ThreadGroup background_;  // backup jobs and upgrades
};

// "printer NAME", "driver NAME" or the assignment's kind.
std::string describeAssignment(const uploadapi::Assignment& a);

}  // namespace bm::agent
