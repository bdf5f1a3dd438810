#include "agent/agent.h"
#include "base/text.h"
#include "diag/cap.h"

namespace bm::agent {

using namespace std::chrono_literals;

namespace {

// Progress texts wake the poll at most this often; the end of a task at once.
constexpr auto kTaskWakeEvery = 5s;
constexpr auto kClientWait = 1s;
constexpr int kReportAttempts = 5;
constexpr auto kReportBackoff = 5s;  // times the attempt's number
constexpr size_t kDiagnosticLimit = 1023 * 1024;
constexpr int kUninstallWaitSeconds = 60;

// The output and then the error's text, for a report.
std::string withError(const Output& out) {
  // The trim drops the joining newline when there is no output. Output that ends in a newline of
  // its own leaves a blank line before the error.
  return std::string(TrimSpace(out.text + "\n" + out.err.text()));
}

}  // namespace

void Agent::setTask(const std::string& text) {
  std::lock_guard lock(mu_);
  if (text == taskText_) return;
  taskText_ = text;
  // A text that comes too soon is still stored, so a poll sent for another reason carries it. The
  // empty text restarts the interval too: a task beginning 2 seconds after another ended does not
  // wake the poll with its first text.
  if (!text.empty() && now() < taskWoke_.Add(kTaskWakeEvery)) return;
  taskWoke_ = now();
  wakeLocked();
}

void Agent::kickMissing() { missingKick_.TrySend(Signal{}); }

void Agent::taskWorker(const Context& ctx) {
  while (auto task = tasks_.Receive(ctx)) {
    std::optional<cloud::Client> client;
    // The task is already off the queue here and is held, not dropped, until the agent has a
    // client.
    while (!(client = Client()))
      if (!sleep(ctx, kClientWait)) return;
    if (task->collect) {
      collect(ctx, *client, task->thenBackup);
    } else if (task->diagnostic) {
      runDiagnostic(ctx, *client, *task->diagnostic);
    } else {
      deploy(ctx, *client, task->assignment);
    }
    if (ctx.Done()) return;
  }
}

void Agent::collect(const Context& ctx, const cloud::Client& client, bool then_backup) {
  if (!cfg_.Collect) {
    logf("this build cannot collect drivers and printers");
    return;
  }
  setTask("Collecting drivers and printers");
  auto summary = cfg_.Collect(ctx, client, [this](const std::string& t) { setTask(t); });
  {
    // The log line is written with mu_ held, so whoever sees it and then takes mu_ finds the
    // fields set. A failure keeps the last good summary in gathered_ beside the new error.
    std::lock_guard lock(mu_);
    if (!summary) {
      logf("collecting drivers and printers failed: {}", summary.error());
      gatherErr_ = summary.error().text();
    } else {
      logf("drivers and printers uploaded: {}", *summary);
      gathered_ = *summary;
      gatherErr_.clear();
    }
  }
  // setTask locks mu_ itself, so the block above has to end first.
  setTask("");
  kickMissing();
  if (then_backup) {
    std::lock_guard lock(mu_);
    // As after a registration: the first backup is started where it can be,
    // and nobody waits for the reason when it cannot.
    if (!job_) (void)startLocked("initial", true, false);
  }
}

void Agent::deploy(const Context& ctx, const cloud::Client& client,
                   const uploadapi::Assignment& a) {
  const std::string what = describeAssignment(a);
  Output out;
  if (cfg_.Deploy) {
    setTask("Installing " + what);
    out = cfg_.Deploy(ctx, client, a, [this](const std::string& t) { setTask(t); });
    setTask("");
  } else {
    out.err = Error::New("this version of Marrowby cannot install drivers or printers");
  }
  // An installation cut short by the agent's stop says nothing about the assignment, so it is
  // neither logged nor reported.
  if (ctx.Done()) return;

  std::string message = out.text;
  if (out.err) {
    message = withError(out);
    logf("installing {} failed: {}", what, out.err);
  } else {
    logf("installed {}: {}", what, out.text);
  }
  const bool ok = !out.err;
  report(ctx, [&] { return client.ReportAssignment(ctx, a.ID, ok, message); });
  kickMissing();
}

void Agent::runDiagnostic(const Context& ctx, const cloud::Client& client,
                          const uploadapi::Diagnostic& d) {
  std::string answer;
  bool ok = false;
  if (cfg_.Diagnose) {
    setTask("Answering a diagnostic");
    Output out = cfg_.Diagnose(ctx, d);
    setTask("");
    if (ctx.Done()) return;
    ok = !out.err;
    answer = ok ? out.text : withError(out);
  } else {
    answer = "this version of Marrowby cannot answer diagnostics";
  }
  // A long answer keeps its end, which is where withError puts the error's text.
  diag::Capped capped = diag::Cap(answer, kDiagnosticLimit);
  report(ctx, [&] { return client.ReportDiagnostic(ctx, d.ID, ok, capped.text, capped.cut); });
}

// Up to five attempts; after the n-th failure, waits n times 5 seconds.
void Agent::report(const Context& ctx, const std::function<Error()>& send) {
  for (int attempt = 1; attempt <= kReportAttempts; attempt++) {
    // An empty Error means the report was sent. If every attempt fails, the waits hold the worker
    // for 5 + 10 + 15 + 20 + 25 = 75 seconds.
    if (!send() || ctx.Done()) return;
    if (!sleep(ctx, attempt * kReportBackoff)) return;
  }
}

void Agent::restart() {
  bool busy;
  {
    std::lock_guard lock(mu_);
    busy = job_ || !upgrading_.empty();
  }
  if (!cfg_.Restart) {
    logf("restart: not supported here");
  } else if (busy) {
    logf("restart: not now, a backup or an upgrade is running");
  } else if (Error err = cfg_.Restart()) {
    logf("restart: {}", err);
  } else {
    logf("restarting the computer, as asked from the website");
  }
}

void Agent::uninstall() {
  if (!cfg_.Uninstall) {
    logf("uninstall: not supported here");
    return;
  }
  if (Cancel()) {
    logf("uninstall: stopping the running backup first");
    Context ctx;
    {
      std::lock_guard lock(mu_);
      ctx = baseCtx_.value_or(life_);
    }
    // Looks once a second, up to 60 times, with mu_ free between looks so that others can change
    // job_. The uninstall follows however the wait ends.
    for (int i = 0; i < kUninstallWaitSeconds; i++) {
      {
        std::lock_guard lock(mu_);
        if (!job_) break;
      }
      if (!sleep(ctx, 1s)) break;
    }
  }
  if (Error err = cfg_.Uninstall())
    logf("uninstall: {}", err);
  else
    logf("uninstalled, as asked from the website");
}

}  // namespace bm::agent
