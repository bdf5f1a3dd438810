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

// What the program gives the agent: settings and hooks. An empty hook means
// "not supported here"; the agent then logs that and carries on.
//
// The agent's threads: the poll loop (the thread that calls Run), the task
// worker (collect, deploy, diagnose; one task at a time), the missing-driver
// watcher (only with Scan or FindMissing), and short-lived background threads
// for backup jobs and upgrades. Status() runs on its caller's thread (the
// window's). The agent lock guards the agent's state; a hook documented as
// called with the lock held must be quick, must not block on I/O that can
// hang, and must not call back into the Agent (Status, Client and Cancel take
// the lock: that would deadlock). A hook called without the lock may call
// the Agent's public methods other than Run. A hook that runs on the poll
// loop holds up polling while it runs: no status goes to the website and no
// command comes from it until the hook returns.
struct Config {
  // How a hook that runs a task shows where it is: a short line for the
  // status, e.g. "Installing printer Office". Takes the agent lock briefly;
  // call it from the hook's own thread, never while holding a lock the agent
  // may wait for.
  using Progress = std::function<void(const std::string&)>;

  cloud::Client Client;  // without a device token
  std::string StatePath;

  // The PC's description. Called on the poll loop: without the lock when
  // registering, and with the agent lock held on the first poll and then
  // every 30 minutes, when it rides along with a poll. Must be quick.
  std::function<uploadapi::DeviceInfo()> Info;

  // Makes one backup: bytes written, or why not. Called on a background
  // thread of its own, one job at a time, without the lock; blocks for the
  // whole backup. ctx ends when the job is cancelled (Cancel, the website's
  // "cancel") or when Run's context ends. The hook reports progress through
  // Job::SetSource; the source it sets is called with the agent lock and the
  // job's lock held (whenever the status is read), so it must be quick and
  // must not call the Agent.
  std::function<Result<int64_t>(const Context&, Job&)> Backup;  // bytes written

  // One finished log line. Called on every agent thread, often with the agent
  // lock held: must not block and must not call the Agent. Empty logs nothing.
  std::function<void(const std::string&)> Logf;

  // How long the website may hold a poll, and how often a poll goes out while
  // a backup runs; zero takes the defaults (25 s, 3 s).
  std::chrono::nanoseconds PollWait{}, BusyInterval{};
  std::string Version, Arch;
  std::vector<uint8_t> ReleaseKey;
  std::string UpdateDir;

  // Installs a downloaded and verified release: file is the installer,
  // version its version. Called on a background thread of its own, without
  // the lock, never while a backup runs. May block while the installer
  // starts; the installer is expected to end this process within 10 minutes,
  // else the upgrade counts as failed. A failure is shown for a day and holds
  // that version back as long, unless the website forces it.
  std::function<Error(const std::string& file, const std::string& version)> ApplyUpgrade;

  // The IDs of this machine and of its system disk (either may be empty:
  // unknown). Called once in Agent::New, on its caller's thread, before the
  // agent runs anything else, without the lock. May block briefly.
  std::function<std::pair<std::string, std::string>()> Hardware;  // machine ID, disk ID
  // Tells that Hardware found another machine (machine_changed: the agent
  // registers as a new PC) or only another system disk. Called in Agent::New
  // right after Hardware, on the same thread, without the lock.
  std::function<void(bool machine_changed)> Moved;

  // Gathers the PC's drivers and printers and uploads them with the client;
  // gives a summary for the window ("4 drivers"). Called on the task worker,
  // without the lock, once after registering and for Gather and the
  // website's "inventory". May block for as long as the upload takes; ctx is
  // Run's.
  std::function<Result<std::string>(const Context&, const cloud::Client&, const Progress&)>
      Collect;  // a summary
  // Installs what the website assigned (a printer, a driver). Called on the
  // task worker, without the lock; may block; ctx is Run's. The output and
  // the error are reported to the website.
  std::function<Output(const Context&, const cloud::Client&, const uploadapi::Assignment&,
                       const Progress&)>
      Deploy;
  // Answers a diagnostic the website asked for. Called on the task worker,
  // without the lock; may block; ctx is Run's. The answer sent is cut to
  // 1023 KiB.
  std::function<Output(const Context&, const uploadapi::Diagnostic&)> Diagnose;

  // Restarts the computer (the website's "restart"). Called on the poll loop,
  // without the lock, never while a backup or an upgrade runs. Should start
  // the restart and return: the poll loop waits for it.
  std::function<Error()> Restart;

  // The USB sticks this PC offers the website and the stick write under way,
  // if any. Called with the agent lock held, on the poll loop for every poll
  // and on the caller's thread of Status(): must be quick and must not call
  // the Agent.
  std::function<std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>>()>
      USB;
  // Starts writing a stick (the website's "write-usb"; arg is the stick's ID,
  // optionally followed by ":backup"). Called on the poll loop, without the
  // lock; an error is logged. It must start the write and return at once:
  // the poll loop waits for the call, so a hook that wrote the stick here
  // would hold up polling, the status and "cancel" for the whole write. The
  // program's hook (startStick) works only because it runs the write on a
  // thread of its own and reports its progress through USB; the agent gives
  // the write no context and does not wait for it when Run ends.
  std::function<Error(const std::string&)> WriteUSB;
  // Cancels the stick write under way, if any (the website's "cancel", after
  // the backup job's cancel). Called on the poll loop, without the lock: must
  // only signal, not wait for the write to end.
  std::function<void()> CancelUSB;

  // Removes the program from this PC (the website's "uninstall"). Called on
  // the poll loop, without the lock, after a running backup has been
  // cancelled and waited for (up to a minute). May block; the poll loop waits.
  std::function<Error()> Uninstall;

  // The devices without a driver, reported to the website, which answers
  // with approved drivers. Called on the missing-driver watcher, without the
  // lock: 10 seconds after Run starts, every MissingEvery (default 30
  // minutes, retried within 5 after a failure), and a few seconds after a
  // collect or an installation ended. May block; ctx is Run's.
  std::function<Result<std::vector<uploadapi::MissingDevice>>(const Context&)> FindMissing;
  std::chrono::nanoseconds MissingEvery{};
  std::string App;
  // Every device of the PC, for the website's driver scan. Called as
  // FindMissing (on the watcher, without the lock, may block), before it.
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
  // Ends the poll in flight, so that the next one, sent at once, carries the
  // status as it is now (a stick write that changed its state). Takes the
  // agent lock, so the USB hook, which runs under it, must not call it.
  void wake();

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
