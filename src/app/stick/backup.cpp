#include "app/stick/backup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "app/paths.h"
#include "app/program_log.h"
#include "app/start.h"
#include "app/stick/copy_iso.h"
#include "app/stick/removed_at_end.h"
#include "app/stick/stick_job.h"
#include "app/stick/stick_writer.h"
#include "app/ui.h"
#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "cloud/api_paths.h"
#include "mrby/line_protocol.h"
#include "mrby/mrby.h"
#include "release/key.h"
#include "release/manifest.h"
#include "release/version.h"
#include "uploadapi/backup_info.h"
#include "uploadapi/stick_files.h"
#include "usbstick/size_text.h"
#include "windisk/windisk.h"
#include "winsys/device_file.h"
#include "winsys/line_process.h"
#include "winsys/log.h"
#include "winsys/private_files.h"

namespace bm::app {

namespace {

constexpr std::string_view kMinimumVersion = "0.16.0";
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kSilence = std::chrono::seconds(900);
constexpr size_t kCopyBuffer = 1 << 20;

std::mutex hooks_mu;
std::optional<std::string> key_override;
std::atomic<Clock*> backup_clock{nullptr};

Clock& clock() {
  Clock* c = backup_clock.load();
  return c ? *c : SystemClock();
}

std::string builtKey() {
  std::lock_guard lock(hooks_mu);
  return key_override ? *key_override : releaseKey();
}

// What the tool's lines said.
struct ToolReport {
  std::optional<mrby::OkLine> ok;  // the last OK line
  std::string error;               // the last ERROR text
  bool saw_error = false;
};

void readLine(std::string_view raw, ToolReport& report) {
  mrby::ToolLine said = mrby::ParseLine(raw);
  if (auto* phase = std::get_if<mrby::PhaseLine>(&said)) {
    setStick([&](uploadapi::USBWrite& w) { w.Step = phase->text; });
  } else if (auto* progress = std::get_if<mrby::ProgressLine>(&said)) {
    setStick([&](uploadapi::USBWrite& w) { w.Total = progress->total; });
    setProgress(progress->done);
  } else if (auto* ok = std::get_if<mrby::OkLine>(&said)) {
    report.ok = std::move(*ok);
  } else if (auto* failed = std::get_if<mrby::ErrorLine>(&said)) {
    report.saw_error = true;
    report.error = std::move(failed->text);
  }
}

// Cancels a context when no line came for the limit, on its own thread of
// the given clock; stopped when it goes.
class SilenceTimer {
 public:
  SilenceTimer(Clock& clock, CancelFunc cancel) : clock_(clock), last_(clock.Now()) {
    auto [ctx, stop] = WithCancel(Context::Background());
    stop_ = std::move(stop);
    thread_ = std::thread([this, ctx = ctx, cancel = std::move(cancel)] {
      for (;;) {
        Time last;
        {
          std::lock_guard lock(mu_);
          last = last_;
        }
        auto left = last.Add(kSilence).Sub(clock_.Now());
        if (left <= std::chrono::nanoseconds::zero()) {
          fired_ = true;
          cancel();
          return;
        }
        if (clock_.Sleep(ctx, left)) return;
      }
    });
  }
  ~SilenceTimer() {
    stop_();
    thread_.join();
  }
  SilenceTimer(const SilenceTimer&) = delete;
  SilenceTimer& operator=(const SilenceTimer&) = delete;

  void Restart() {
    std::lock_guard lock(mu_);
    last_ = clock_.Now();
  }
  bool Fired() const { return fired_; }

 private:
  Clock& clock_;
  std::mutex mu_;
  Time last_;
  std::atomic<bool> fired_{false};
  CancelFunc stop_;
  std::thread thread_;
};

// Cancels the derived context on every way out.
struct CancelAtEnd {
  CancelFunc cancel;
  ~CancelAtEnd() { cancel(); }
};

}  // namespace

void setMarrowbyKey(std::optional<std::string> key) {
  std::lock_guard lock(hooks_mu);
  key_override = std::move(key);
}

void setBackupClock(Clock* c) { backup_clock.store(c); }

Result<std::string> fetchMarrowby(const Context& ctx) {
  std::optional<cloud::Client> client = ui().agent();
  if (!client) return Error::New("not connected to the website yet");
  const Error no_key = Error::New("this Brindlemoor can't make backups (no release key built in)");
  std::string key_text = builtKey();
  if (key_text.empty()) return no_key;
  auto key = release::ParsePublicKey(key_text);
  if (!key) return no_key;

  std::string body;
  auto got = client->Download(ctx, cloud::kLatestReleasePath, [&](std::string_view chunk) {
    body += chunk;
    return Error();
  });
  if (!got) return Wrapf(got.error(), "finding Marrowby: {}", got.error());
  auto manifest = json::Parse<release::Manifest>(body);
  if (!manifest) return manifest.error();
  if (Error err = manifest->Verify(*key)) return err;
  if (manifest->Arch != "amd64" || !release::ValidVersion(manifest->Version))
    return Errorf("the website's Marrowby ({}, {}) is not for this PC", manifest->Version,
                  manifest->Arch);
  if (release::Newer(kMinimumVersion, manifest->Version))
    return Errorf(
        "the website's Marrowby ({}) can't copy Windows yet: write the stick without the copy, "
        "or try again later",
        manifest->Version);

  std::string path = winpath::Join(dataDir(), "Marrowby.exe");
  if (Error err = client->DownloadFile(ctx, cloud::ReleaseFilePath(manifest->Version), path,
                                       manifest->Size, manifest->SHA256))
    return Wrapf(err, "downloading Marrowby: {}", err);
  if (Error err = winsys::MakeRunnable(path)) {
    (void)winsys::RemoveFile(path);  // a tool that cannot run is of no use
    return Wrapf(err, "downloading Marrowby: {}", err);
  }
  return path;
}

Result<mrby::VerifyResult> checkBackup(const Context& ctx, const std::string& image,
                                       mrby::Progress progress) {
  auto file = winsys::DeviceFile::Open(image);
  if (!file) return file.error();
  return mrby::VerifyStreamTo(ctx, **file, (*file)->Size(), {.OnProgress = std::move(progress)});
}

Result<int64_t> writeBackup(const Context& ctx, const std::string& ntfs_path,
                            const uploadapi::BMFacts& facts) {
  setStick([](uploadapi::USBWrite& w) {
    w.State = "backup";
    w.Step = "Starting";
    w.Done = 0;
    w.Total = 0;
    w.Rate = 0;
  });
  auto tool = fetchMarrowby(ctx);
  if (!tool) return tool.error();
  RemovedAtEnd remove_tool(*tool);

  std::string folder = winpath::Join(ntfs_path, uploadapi::kBackupFolder);
  if (Error err = winsys::MakePrivateDirs(folder)) return err;
  std::string image = winpath::Join(folder, uploadapi::kBackupImage);

  ToolReport report;
  bool silent = false;
  winsys::RunResult ran;
  {
    auto [run_ctx, cancel] = WithCancel(ctx);
    CancelAtEnd cancel_at_end{cancel};
    SilenceTimer silence(clock(), cancel);
    winsys::Command cmd;
    cmd.program = winsys::LocalPath(*tool);
    cmd.args = {std::string(mrby::kCaptureCommand), image};
    auto child = winsys::LineProcess::Start(run_ctx, winsys::HiddenCmd(std::move(cmd)), kMaxLine);
    if (!child) return child.error();
    if (Error err = winsys::KillWithMe((*child)->Pid()))
      programLog().Printf("stick: Marrowby may outlive Brindlemoor: {}", err);
    clearSamples();
    for (;;) {
      auto line = (*child)->ReadLine();
      if (!line || !*line) break;  // a reading error comes back from Wait
      silence.Restart();
      readLine(**line, report);
    }
    ran = (*child)->Wait();
    silent = silence.Fired();
  }

  if (Error err = ctx.Err()) return err;
  if (silent)
    return Errorf("the backup of this PC stopped: Marrowby said nothing for {} minutes",
                  std::chrono::duration_cast<std::chrono::minutes>(kSilence).count());
  if (report.saw_error || ran.error || !report.ok) {
    std::string why = !report.error.empty() ? report.error
                      : ran.error           ? ran.error.text()
                                            : "Marrowby ended without saying it made the copy";
    return Errorf("the backup of this PC could not be made: {}", why);
  }
  int64_t size = report.ok->size;
  std::string digest = std::move(report.ok->sha256);
  programLog().Printf("stick: backup {} made", usbstick::Human(size));

  setStick([&](uploadapi::USBWrite& w) {
    w.State = "checking";
    w.Done = 0;
    w.Total = size;
    w.Rate = 0;
    w.Step.clear();
  });
  clearSamples();
  if (auto checked = checkBackup(ctx, image, [](int64_t done, int64_t) { setProgress(done); });
      !checked) {
    if (Error err = ctx.Err()) return err;
    return Errorf("the backup on the stick is damaged ({}): try another stick",
                  checked.error().text());
  }

  uploadapi::backupInfo info{
      .File = std::string(uploadapi::kBackupImage),
      .Size = size,
      .SHA256 = digest,
      .Disk = facts.Disk,
      .Machine = facts.Machine,
      .Windows = std::string(TrimSpace(facts.ProductName + " " + facts.DisplayVersion)),
      .Made = clock().Now().UTC()};

  auto program = windisk::DefaultSystem().ProgramPath();
  if (!program) return program.error();
  std::vector<char> buffer(kCopyBuffer);
  if (Error err = copyFile(ctx, *program, winpath::Join(ntfs_path, uploadapi::kOldFilesProgram),
                           buffer, [](int64_t) {}))
    return Wrapf(err, "copying Open my old files: {}", err);

  if (Error err =
          writeFile(winpath::Join(folder, uploadapi::kBackupRecord), json::EncodeIndent(info)))
    return err;
  return size;
}

}  // namespace bm::app
