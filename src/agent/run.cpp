#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "cloud/http.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kFirstRetry = 1s;
constexpr std::chrono::nanoseconds kMaxRetry = 60s;
// Polls that bring nothing follow each other no faster than this, even when
// the website answers them without holding them.
constexpr auto kPollGap = 1s;
// The PC's description rides along with a poll this often.
constexpr auto kInfoEvery = 30min;
// How long a stopping agent waits for its cancelled job.
constexpr auto kJobStopWait = 20s;

}  // namespace

Error Agent::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    baseCtx_ = ctx;
  }
  std::thread worker([this, &ctx] { taskWorker(ctx); });
  std::thread watcher;
  if (cfg_.FindMissing || cfg_.Scan) watcher = std::thread([this, &ctx] { missingWatcher(ctx); });

  std::chrono::nanoseconds retry = kFirstRetry;
  Time info_sent;
  bool passed = false;  // a pass of the loop has been completed
  // A registration has been made that no successful poll has confirmed yet:
  // another one waits first, so that a website that forgets every new PC at
  // once, or registers none, is not asked again and again without a pause.
  bool unconfirmed = false;

  // Waits the retry wait, then doubles it for the next time.
  auto backOff = [&] {
    sleep(ctx, retry);
    retry = std::min(retry * 2, kMaxRetry);
  };
  // Logs a failure, shows it, and waits before the next try.
  auto failed = [&](std::string_view what, const Error& err) {
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      connected_ = false;
      lastErr_ = fmt::format("{}: {}", what, err);
    }
    logf("{}: {} (retrying in {})", what, err, FormatDuration(retry));
    backOff();
  };

  for (; !ctx.Done(); passed = true) {
    std::string enroll_token;
    bool registered;
    {
      std::lock_guard lock(mu_);
      enroll_token = st_.EnrollToken;
      registered = !st_.DeviceID.empty();
    }
    if (!registered) {
      if (unconfirmed) {
        logf("registering again in {}: the last registration was not followed by a successful poll",
             FormatDuration(retry));
        backOff();
        if (ctx.Done()) break;
      }
      Error err = registerDevice(ctx);
      unconfirmed = !err;
      if (err) failed("registering", err);
      continue;
    }
    if (!enroll_token.empty()) enroll(ctx, enroll_token);

    uploadapi::PollRequest req;
    Context poll_ctx;
    CancelFunc poll_cancel;
    cloud::Client client;
    {
      std::lock_guard lock(mu_);
      firstWorkLocked();

      req.Status = deviceStatus();
      req.Wait = req.Status.State == "imaging"
                     ? 0
                     : std::chrono::duration_cast<std::chrono::seconds>(cfg_.PollWait).count();
      if (cfg_.Info && (!passed || now() >= info_sent.Add(kInfoEvery))) {
        req.Info = cfg_.Info();
        info_sent = now();
      }
      std::tie(poll_ctx, poll_cancel) = WithCancel(ctx);
      pollCancel_ = poll_cancel;
      client = cfg_.Client.WithDevice(st_.Token);
    }

    const Time began = now();
    auto reply = client.Poll(poll_ctx, req);
    const bool woken = poll_ctx.Done() && !ctx.Done();
    poll_cancel();
    {
      std::lock_guard lock(mu_);
      pollCancel_ = nullptr;
    }
    if (woken) continue;

    if (!reply) {
      const cloud::APIError* api = cloud::AsAPIError(reply.error());
      if (api && api->Status == 401) {
        logf("the portal no longer knows this PC; registering again");
        std::lock_guard lock(mu_);
        forgetLocked();
        continue;
      }
      // A token stored before such tokens were refused can never be sent:
      // only a new registration gets the PC back.
      if (reply.error().Is(cloud::http::ErrUnsafeHeader)) {
        logf("the stored device token cannot be sent; registering again");
        std::lock_guard lock(mu_);
        forgetLocked();
        continue;
      }
      failed("contacting the portal", reply.error());
      continue;
    }

    retry = kFirstRetry;
    unconfirmed = false;
    if (!handleReply(ctx, *reply)) continue;
    // Nothing came and nothing runs: the next poll waits for the rest of the
    // gap, should the website not have held this one.
    if (auto left = began.Add(kPollGap).Sub(now()); left > 0s) sleep(ctx, left);
  }

  CancelFunc cancel_job;
  {
    std::lock_guard lock(mu_);
    cancel_job = cancelJob_;
    if (cancel_job) cancel_job();
  }
  // Only the wait matters: the job reports its own end, so the value that
  // marks it is not needed here, and a job slower than the wait is not waited for.
  if (cancel_job) (void)jobsDone_.ReceiveFor(life_, clock(), kJobStopWait);

  worker.join();
  if (watcher.joinable()) watcher.join();
  return ctx.Err();
}

// Queues the first collect after a registration, or else starts the first backup.
void Agent::firstWorkLocked() {
  if (!st_.Collected && cfg_.Collect) {
    // Worked out before InitialDone is set, or it would be false in every case.
    const bool then_backup = !st_.InitialDone && st_.Owner.empty();
    st_.InitialDone = true;
    // Saved before the work is done, so a collect that fails or is cut short is not queued again
    // at the next start.
    st_.Collected = true;
    save();
    Task t;
    t.collect = true;
    t.thenBackup = then_backup;
    queueTask(std::move(t));
  } else if (!st_.InitialDone && st_.Owner.empty() && !job_) {
    st_.InitialDone = true;
    save();
    // The first backup is started where it can be; when it cannot (a build
    // without backups, the imaging tool being updated), nobody waits for the
    // reason, and the website's command starts one later.
    (void)startLocked("initial", true, false);
  }
}

// The website no longer knows this PC: start over, keeping what the user saw.
void Agent::forgetLocked() {
  // InitialDone is kept so that a PC that had its first backup does not start another; Collected
  // is not, so drivers and printers are collected again.
  State fresh;
  fresh.InitialDone = st_.InitialDone;
  fresh.Last = st_.Last;
  st_ = std::move(fresh);
  save();
}

// Steps after a successful poll: the state, the tasks, an upgrade, a command.
// True when the reply brought no command and no job runs.
bool Agent::handleReply(const Context& ctx, const uploadapi::PollResponse& reply) {
  bool busy;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    lastErr_.clear();
    if (!cfg_.Version.empty() && cfg_.Version != st_.HealthyVersion) {
      st_.HealthyVersion = cfg_.Version;
      st_.HealthyAt = now();
      save();
    }
    if (reply.Owner != st_.Owner) {
      logf("account: {}", Quote(reply.Owner));
      st_.Owner = reply.Owner;
      save();
    }
    busy = job_ != nullptr;
  }

  for (const auto& a : reply.Assignments) {
    if (!seen_.insert(a.ID).second) continue;
    logf("assignment from the website: install {}", describeAssignment(a));
    Task t;
    t.assignment = a;
    queueTask(std::move(t));
  }
  for (const auto& d : reply.Diagnostics) {
    if (!seen_.insert(d.ID).second) continue;
    logf("diagnostic from the website: {} {}", d.Kind, d.Path);
    Task t;
    t.diagnostic = d;
    queueTask(std::move(t));
  }

  if (reply.Upgrade)
    maybeUpgrade(ctx, *reply.Upgrade,
                 reply.Command && reply.Command->Type == uploadapi::kCommandUpgrade);

  if (reply.Command) {
    logf("command from the website: {}", reply.Command->Type);
    command(*reply.Command);
    return false;
  }
  if (busy) {
    // A pause between polls while a job runs; whether it ended early or the
    // job finished, the next poll follows either way.
    (void)jobsDone_.ReceiveFor(ctx, clock(), cfg_.BusyInterval);
    return false;
  }
  return true;
}

void Agent::command(const uploadapi::Command& cmd) {
  auto backup = [&](bool full, bool gold) {
    std::lock_guard lock(mu_);
    if (Error err = startLocked("web", full, gold)) logf("cannot start backup: {}", err);
  };
  if (cmd.Type == uploadapi::kCommandFull) {
    backup(true, false);
  } else if (cmd.Type == uploadapi::kCommandGold) {
    backup(true, true);
  } else if (cmd.Type == uploadapi::kCommandBackup) {
    backup(false, false);
  } else if (cmd.Type == uploadapi::kCommandCancel) {
    Cancel();
    if (cfg_.CancelUSB) cfg_.CancelUSB();
  } else if (cmd.Type == uploadapi::kCommandRestart) {
    restart();
  } else if (cmd.Type == uploadapi::kCommandInventory) {
    Gather();
  } else if (cmd.Type == uploadapi::kCommandUninstall) {
    uninstall();
  } else if (cmd.Type == uploadapi::kCommandWriteUSB) {
    if (!cfg_.WriteUSB)
      logf("write-usb: not supported here");
    else if (Error err = cfg_.WriteUSB(cmd.Arg))
      logf("write-usb: {}", err);
  }
}

Error Agent::registerDevice(const Context& ctx) {
  uploadapi::RegisterRequest req;
  {
    std::lock_guard lock(mu_);
    req.App = cfg_.App;
    req.EnrollToken = st_.EnrollToken;
    req.RestoredFrom = st_.RestoredFrom;
  }
  if (cfg_.Info) static_cast<uploadapi::DeviceInfo&>(req) = cfg_.Info();

  auto reply = cfg_.Client.Register(ctx, req);
  if (!reply) return reply.error();
  // The token goes into the header of every later request: a line break in
  // it would add headers of the website's choosing.
  if (HasControl(reply->ID) || HasControl(reply->Token))
    return Error::New("the website sent a device ID or token holding a control character");
  if (!reply->Warning.empty()) logf("registration: {}", reply->Warning);

  std::lock_guard lock(mu_);
  st_.DeviceID = reply->ID;
  st_.Token = reply->Token;
  st_.Code = reply->Code;
  st_.CodeDisplay = reply->CodeDisplay;
  st_.StatusURL = reply->StatusURL;
  st_.Owner = reply->Owner;
  st_.EnrollToken.clear();
  st_.RestoredFrom.clear();
  if (!reply->Owner.empty()) st_.InitialDone = true;
  connected_ = true;
  lastErr_.clear();
  save();
  logf("registered as {}, machine code {}, account {}", reply->ID, reply->CodeDisplay,
       Quote(reply->Owner));
  return {};
}

void Agent::enroll(const Context& ctx, const std::string& token) {
  cloud::Client client;
  {
    std::lock_guard lock(mu_);
    client = cfg_.Client.WithDevice(st_.Token);
  }
  auto reply = client.Enroll(ctx, token);
  if (!reply && ctx.Done()) return;  // stopping: the token stays for the next start
  // No answer came, so the token is kept for the next pass. An answer from the website, even a
  // refusal, clears it below.
  if (!reply && !cloud::AsAPIError(reply.error())) {
    logf("enrolling: {} (will retry)", reply.error());
    return;
  }
  std::lock_guard lock(mu_);
  st_.EnrollToken.clear();
  if (!reply) {
    logf("enrolling: {}", reply.error());
  } else {
    st_.Owner = reply->Owner;
    logf("enrolled into account {}", Quote(reply->Owner));
  }
  save();
}

}  // namespace bm::agent
