/*
 * Runs one backup at a time and records how it ended. startLocked checks the preconditions, stores
 * the job in job_ and starts runJob in the background; runJob calls the hook without taking mu_,
 * then clears the job and saves the outcome. Cancel just ends the job's context, so job_ stays set
 * until runJob has finished. The hook reports progress through the Job, whose own lock lets
 * Snapshot read it from another thread.
 */
#include <tuple>

#include "agent/agent.h"

namespace bm::agent {

void Job::SetSource(std::function<Progress()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void Job::SetUploadID(std::string id) {
  std::lock_guard lock(mu_);
  uploadID_ = std::move(id);
}

std::pair<Progress, std::string> Job::Snapshot() const {
  std::lock_guard lock(mu_);
  // The source is called with the lock held, so SetSource waits for a snapshot that is still using
  // the old one.
  if (source_) return {source_(), uploadID_};
  Progress p;
  p.Phase = "Starting";
  p.Busy = true;
  return {p, uploadID_};
}

// The caller must hold mu_, so that the check of job_ and its assignment are one step.
Error Agent::startLocked(std::string_view origin, bool full, bool gold) {
  if (!cfg_.Backup) return Error::New("this build cannot make backups");
  if (job_) return Error::New("a backup is already running");
  if (!upgrading_.empty())
    return Errorf("Marrowby is updating to {}; try again in a minute", upgrading_);
  if (st_.DeviceID.empty() || !baseCtx_)
    return Error::New("the PC is not connected to Quenfield yet");

  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(*baseCtx_);
  auto job = std::make_shared<Job>();
  job->Origin = std::string(origin);
  job->Full = full || gold;
  job->Gold = gold;
  job->Client = cfg_.Client.WithDevice(st_.Token);
  job->Started = now();
  job_ = job;
  cancelJob_ = cancel;

  st_.Running = RunningBackup{job->Origin, job->Started};
  // Saved before the hook starts, so that after a crash New finds the entry and records an
  // interruption.
  save();
  if (gold)
    logf("gold-source capture started ({})", origin);
  else
    logf("backup started ({})", origin);
  background_.Go([this, base = *baseCtx_, ctx, cancel, job] { runJob(base, ctx, cancel, job); });
  wakeLocked();
  return {};
}

void Agent::runJob(const Context& base, const Context& ctx, const CancelFunc& cancel,
                   std::shared_ptr<Job> job) {
  Result<int64_t> bytes = cfg_.Backup(ctx, *job);
  cancel();

  uploadapi::LastBackup last;
  last.Finished = now();
  last.OK = bytes.ok();
  last.Size = bytes.value_or(0);
  last.Origin = job->Origin;
  if (Error err = bytes.error()) {
    // Cancelling the job and stopping the service both end ctx; the state of base tells the two
    // apart.
    if (err.Is(Canceled) && base.Done()) {
      last.Message = "interrupted: the service stopped during the backup";
      logf("backup stopped with the service");
    } else if (err.Is(Canceled)) {
      last.Message = "cancelled";
      logf("backup cancelled");
    } else {
      last.Message = err.text();
      logf("backup failed: {}", err);
    }
  } else {
    logf("backup finished: {} bytes", *bytes);
  }

  {
    // Done under one lock, so that no reader of the state finds the job gone and its outcome not
    // yet there.
    std::lock_guard lock(mu_);
    job_.reset();
    cancelJob_ = nullptr;
    st_.Last = last;
    st_.Running.reset();
    save();
  }
  jobsDone_.TrySend(Signal{});
  wake();
}

bool Agent::Cancel() {
  std::lock_guard lock(mu_);
  if (!job_) return false;
  cancelJob_();
  return true;
}

}  // namespace bm::agent
