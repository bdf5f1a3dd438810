#include "app/stick/stick_job.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "app/paths.h"
#include "app/pc/drivers.h"
#include "app/program_log.h"
#include "app/stick/format_stick.h"
#include "app/stick/iso_copies.h"
#include "app/stick/stick_writer.h"
#include "app/ui.h"
#include "base/text.h"
#include "cloud/api_paths.h"
#include "usbstick/size_text.h"
#include "usbstick/stick.h"
#include "windisk/windisk.h"
#include "winsys/folders.h"
#include "winsys/private_files.h"

namespace bm::app {

namespace {

using namespace std::chrono_literals;
using uploadapi::BMWritten;
using uploadapi::USBWrite;

// USB disks below this size are not offered at all.
constexpr int64_t kOfferNeed = int64_t{8} << 30;
// The rate looks back this far, and needs at least this much to say anything.
constexpr auto kRateWindow = 180s;
constexpr auto kRateMinimum = 5s;
constexpr auto kReportLimit = 60s;

struct Sample {
  Time at;
  int64_t done = 0;
};

// The job's state under the stick lock. Made once and never destroyed, so
// that a job task still reporting when the process ends finds it.
struct StickState {
  std::mutex mu;
  std::optional<USBWrite> current;
  bool running = false;
  CancelFunc cancel;
  std::deque<Sample> samples;
  StickWriter writer;

  // The job tasks alive, their reports included (its own lock: a task ends
  // after it has let go of the stick lock).
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;
};

StickState& state() {
  static StickState* s = new StickState;
  return *s;
}

std::atomic<Clock*> stick_clock{nullptr};

Clock& clock() {
  Clock* c = stick_clock.load();
  return c ? *c : SystemClock();
}

void taskEnded() {
  StickState& s = state();
  {
    std::lock_guard lock(s.tasks_mu);
    --s.tasks;
  }
  s.tasks_cv.notify_all();
}

// The website learns of a new state at once rather than at the end of the
// poll it holds now. Called without the stick lock, as it calls into the agent.
void showNewState() {
  if (auto agent = ui().runningAgent()) agent->wake();
}

void report(const cloud::Client& client, BMWritten written) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kReportLimit);
  Error err = client.callAuth(ctx, "POST", cloud::kWrittenPath, client.deviceAuth(), &written,
                              cloud::kNoReply);
  cancel();
  if (err) programLog().Printf("stick: reporting: {}", err);
}

std::string counted(int64_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

// The files below dir; a folder below it that cannot be listed counts none.
Result<int64_t> filesBelow(const std::string& dir) {
  auto entries = winsys::ListFolder(dir);
  if (!entries) return entries.error();
  int64_t n = 0;
  for (const winsys::FolderEntry& e : *entries) {
    if (e.kind == winsys::EntryKind::File) n++;
    if (e.kind == winsys::EntryKind::Folder)
      n += filesBelow(winsys::JoinPath(dir, e.name)).value_or(0);
  }
  return n;
}

// The files on the stick's FAT32 volume, as it holds them now.
Result<int64_t> stickFiles(const std::string& id) {
  for (const usbstick::Disk& d : windisk::USBDisks(0, {})) {
    if (d.ID != id) continue;
    for (const usbstick::Volume& v : d.Volumes)
      if (EqualFold(v.Label, kStickLabel) && !v.Paths.empty()) return filesBelow(v.Paths.front());
    return Errorf("it has no volume {}", kStickLabel);
  }
  return Error::New("that USB stick is not plugged in any more");
}

// The one line that says a job ended well, and what it put on the stick.
void logWritten(const std::string& id, const BMWritten& written) {
  auto files = stickFiles(id);
  programLog().Printf(
      "stick: written in {}: {}, {}, {}", FormatDuration(std::chrono::seconds(written.Seconds)),
      files ? counted(*files, "file") : fmt::format("files not counted ({})", files.error()),
      counted(written.Drivers, "driver"),
      written.Backup > 0 ? "backup " + usbstick::Human(written.Backup) : "no backup");
}

void runJob(Context ctx, CancelFunc cancel, std::string id, bool backup, Time started,
            StickWriter writer) {
  auto [written, err] = writer ? writer(ctx, id, backup) : writeStick(ctx, id, backup);
  bool cancelled = ctx.Done();
  if (cancelled) err = Error::New("stopped");
  cancel();
  // The job releases its copy of the download on every way out, but a cancel
  // can end the script that attached it before it said so.
  removeLeftoverCopies();
  std::optional<cloud::Client> client = ui().agent();
  {
    StickState& s = state();
    std::lock_guard lock(s.mu);
    s.running = false;
    s.cancel = nullptr;
    if (s.current) {
      USBWrite& rec = *s.current;
      if (cancelled) {
        rec.State = "cancelled";
        rec.Error.clear();
      } else if (err) {
        rec.State = "failed";
        rec.Error = err.text();
      } else {
        rec.State = "done";
      }
      rec.At = clock().Now();
    }
  }
  showNewState();
  written.OK = err.ok();
  written.Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock().Now().Sub(started)).count();
  written.Error = err ? err.text() : std::string();
  // Listed again now, as the stick has them.
  if (client || err.ok()) written.Drivers = static_cast<int64_t>(stickDrivers().size());
  if (err)
    programLog().Printf("stick: {}", err);
  else
    logWritten(id, written);
  if (client) report(*client, std::move(written));
  taskEnded();
}

}  // namespace

std::pair<std::vector<uploadapi::USBStick>, std::optional<USBWrite>> usbStatus() {
  std::vector<uploadapi::USBStick> sticks;
  for (const usbstick::Disk& d : windisk::USBDisks(kOfferNeed, {dataDir()}))
    sticks.push_back(uploadapi::USBStick{d.ID, usbstick::Describe(d), d.Refused, d.Size});
  return {std::move(sticks), stickState()};
}

Error startStick(const std::string& arg) {
  auto [id, backup] = uploadapi::ParseWriteUSBArg(arg);

  StickState& s = state();
  Context ctx;
  CancelFunc cancel;
  Time started;
  StickWriter writer;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return Error::New("a stick is already being written");
    s.running = true;
    started = clock().Now();
    s.current = USBWrite{};
    s.current->State = "downloading";
    s.current->Backup = backup;
    s.current->At = started;
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    s.cancel = cancel;
    s.samples.clear();
    writer = s.writer;
  }
  {
    std::lock_guard lock(s.tasks_mu);
    ++s.tasks;
  }
  // Detached: the job outlives this call, and waitStickJob tells when it ends.
  std::thread(runJob, std::move(ctx), std::move(cancel), std::move(id), backup, started,
              std::move(writer))
      .detach();
  return {};
}

void stopStick() {
  StickState& s = state();
  std::lock_guard lock(s.mu);
  if (s.cancel) s.cancel();  // only signals
}

std::optional<USBWrite> stickState() {
  StickState& s = state();
  std::lock_guard lock(s.mu);
  return s.current;
}

void setStick(const std::function<void(USBWrite&)>& change) {
  StickState& s = state();
  bool new_state;
  {
    std::lock_guard lock(s.mu);
    if (!s.current) return;
    const std::string before = s.current->State;
    change(*s.current);
    s.current->At = clock().Now();
    new_state = s.current->State != before;
  }
  if (new_state) showNewState();
}

void setProgress(int64_t done) {
  StickState& s = state();
  std::lock_guard lock(s.mu);
  Time now = clock().Now();
  s.samples.push_back({now, done});
  while (s.samples.size() > 1 && now.Sub(s.samples.front().at) > kRateWindow) s.samples.pop_front();
  if (!s.current) return;
  const Sample& oldest = s.samples.front();
  auto elapsed = now.Sub(oldest.at);
  if (elapsed >= kRateMinimum) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    s.current->Rate = static_cast<int64_t>(static_cast<double>(done - oldest.done) / seconds);
  }
  s.current->Done = done;
  s.current->At = now;
}

void clearSamples() {
  StickState& s = state();
  std::lock_guard lock(s.mu);
  s.samples.clear();
}

void setStickClock(Clock* c) { stick_clock.store(c); }

void setStickWriter(StickWriter writer) {
  StickState& s = state();
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
}

bool waitStickJob(std::chrono::nanoseconds limit) {
  StickState& s = state();
  std::unique_lock lock(s.tasks_mu);
  return s.tasks_cv.wait_for(lock, limit, [&] { return s.tasks == 0; });
}

}  // namespace bm::app
