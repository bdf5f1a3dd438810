/*
 * Builds the agent from its configuration and state file, and gives out views of it while it runs.
 * New fills in defaults, loads the state, settles a changed machine and then an interrupted
 * backup, and only then hands the agent over. Threads share st_ and the live fields under mu_,
 * which is not recursive: save, deviceStatus and the functions ending in Locked run with it held,
 * so they must not call Status, Client or wake.
 */
#include "agent/agent.h"

#include <tuple>

#include "agent/url.h"
#include "winsys/private_files.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultPollWait = 25s;
constexpr auto kDefaultBusyInterval = 3s;
constexpr auto kDefaultMissingEvery = 30min;
// An upgrade failure shows, and holds back its version, this long.
constexpr auto kUpgradeFailureShown = 24h;

}  // namespace

Agent::Agent(Config cfg) : cfg_(std::move(cfg)) {
  std::tie(life_, endLife_) = WithCancel(Context::Background());
}

Agent::~Agent() {
  // Cancelled before the wait, since background work may be sleeping on life_. The wait ends
  // before the members those threads use are destroyed.
  endLife_();
  background_.Wait();
}

Result<std::unique_ptr<Agent>> Agent::New(Config cfg) {
  if (cfg.PollWait <= 0s) cfg.PollWait = kDefaultPollWait;
  if (cfg.BusyInterval <= 0s) cfg.BusyInterval = kDefaultBusyInterval;
  if (cfg.MissingEvery <= 0s) cfg.MissingEvery = kDefaultMissingEvery;
  // Calling an empty std::function throws, so a do-nothing logger spares logf a check.
  if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
  if (!cfg.Clock) cfg.Clock = &SystemClock();

  if (std::string dir = winsys::DirOf(cfg.StatePath); !dir.empty())
    if (Error err = winsys::MakePrivateDirs(dir)) return err;
  auto st = LoadState(cfg.StatePath);
  if (!st) return Wrapf(st.error(), "reading {}: {}", cfg.StatePath, st.error());

  // cfg is moved from here, so the folder and state file are dealt with above.
  std::unique_ptr<Agent> a(new Agent(std::move(cfg)));
  a->st_ = std::move(*st);
  // Runs before the lock below because it takes mu_ itself. On a changed machine it clears
  // Running, so the other machine's backup is not reported as interrupted here.
  a->checkHardware();

  std::lock_guard lock(a->mu_);
  if (a->st_.Running) {
    const RunningBackup r = *a->st_.Running;
    a->logf("the backup started {} was interrupted (service restart, shutdown or crash)",
            r.Started.LogStamp().substr(0, 19));
    uploadapi::LastBackup last;
    last.Finished = a->now();
    last.Origin = r.Origin;
    last.Message =
        "interrupted: the service stopped during the backup (restart, shutdown or crash)";
    a->st_.Last = last;
    a->st_.Running.reset();
    a->save();
  }
  return a;
}

void Agent::checkHardware() {
  if (!cfg_.Hardware) return;
  auto [machine, disk] = cfg_.Hardware();
  bool machine_changed = false, disk_changed = false;
  {
    std::lock_guard lock(mu_);
    // An ID missing on either side is no change: stored "" and read "A" just records "A", while
    // stored "A" and read "B" is a move.
    machine_changed = !st_.MachineID.empty() && !machine.empty() && st_.MachineID != machine;
    disk_changed = !st_.DiskID.empty() && !disk.empty() && st_.DiskID != disk;
    if (machine_changed) {
      logf(
          "this system was restored onto another machine (was {}, now {}): registering as a new PC",
          st_.MachineID, machine);
      // With no token, an earlier RestoredFrom survives a second move made before registration.
      if (!st_.Token.empty()) st_.RestoredFrom = st_.Token;
      st_.DeviceID.clear();
      st_.Token.clear();
      st_.Code.clear();
      st_.CodeDisplay.clear();
      st_.StatusURL.clear();
      st_.InitialDone = false;
      st_.Last.reset();
      st_.Running.reset();
    } else if (disk_changed) {
      logf("the system disk changed (was {}, now {})", st_.DiskID, disk);
    }
    // An empty reading keeps the last known ID, so a later change can still be noticed.
    if (!machine.empty()) st_.MachineID = machine;
    if (!disk.empty()) st_.DiskID = disk;
    save();
  }
  // The hook runs after the lock is released and the new IDs are handed to save; false means only
  // the disk changed.
  if ((machine_changed || disk_changed) && cfg_.Moved) cfg_.Moved(machine_changed);
}

void Agent::save() {
  // A failed write is only logged, so memory stays ahead of the file until a later save succeeds.
  if (Error err = SaveState(cfg_.StatePath, st_)) logf("saving state: {}", err);
}

bool Agent::sleep(const Context& ctx, std::chrono::nanoseconds d) {
  return clock().Sleep(ctx, d).ok();
}

void Agent::wake() {
  std::lock_guard lock(mu_);
  wakeLocked();
}

void Agent::wakeLocked() {
  if (pollCancel_) pollCancel_();
}

void Agent::Gather() {
  Task t;
  t.collect = true;
  queueTask(std::move(t));
}

void Agent::queueTask(Task t) {
  // When the queue is full the new task is lost, and the caller does not wait.
  if (!tasks_.TrySend(std::move(t))) logf("too many queued tasks; dropping one");
}

uploadapi::DeviceStatus Agent::deviceStatus() {
  uploadapi::DeviceStatus s;
  s.State = "idle";
  s.Last = st_.Last;
  if (job_) {
    auto [p, upload] = job_->Snapshot();
    s.State = "imaging";
    s.Phase = p.Phase;
    s.Busy = p.Busy;
    s.Done = p.Done;
    s.Total = p.Total;
    s.WaitingClaim = p.WaitingClaim;
    s.UploadID = upload;
    s.Origin = job_->Origin;
    s.StartedAt = job_->Started;
  }
  s.Updating = upgrading_;
  s.Task = taskText_;
  // This hook runs under mu_, so it must not call back into methods that lock.
  if (cfg_.USB) std::tie(s.USB, s.USBWrite) = cfg_.USB();
  if (const auto& f = st_.FailedUpgrade; f && now() < f->At.Add(kUpgradeFailureShown))
    s.UpdateError = fmt::format("Update to {} failed: {}", f->Version, f->Reason);
  return s;
}

AgentView Agent::Status() {
  std::lock_guard lock(mu_);
  AgentView v;
  v.Registered = !st_.DeviceID.empty();
  v.Connected = connected_;
  v.LastError = lastErr_;
  v.Code = st_.Code;
  v.CodeDisplay = st_.CodeDisplay;
  v.PageURL = rebase(cfg_.Client.Base, st_.StatusURL);
  v.Owner = st_.Owner;
  v.DeviceID = st_.DeviceID;
  v.Device = deviceStatus();
  v.Suggestions = suggestions_;
  v.Scan = scan_;
  v.ScannedAt = scannedAt_;
  v.Gathered = gathered_;
  v.GatherError = gatherErr_;
  return v;
}

std::optional<cloud::Client> Agent::Client() {
  std::lock_guard lock(mu_);
  return clientLocked();
}

std::optional<cloud::Client> Agent::clientLocked() {
  if (st_.Token.empty()) return std::nullopt;
  return cfg_.Client.WithDevice(st_.Token);
}

std::string describeAssignment(const uploadapi::Assignment& a) {
  if (a.Printer) return "printer " + a.Printer->Name;
  if (a.Driver) return "driver " + a.Driver->Name;
  return a.Kind;
}

}  // namespace bm::agent
