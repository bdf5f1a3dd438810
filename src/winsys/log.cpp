#include "winsys/log.h"

#include "base/winpath.h"
#include "oneline/oneline.h"
#include "winsys/file.h"

namespace bm::winsys {

namespace {
// A file larger than this moves to ".1" before the next line.
constexpr uint64_t kRotateAbove = 5242880;
}  // namespace

std::string LogPath(std::string_view dataDir) {
  return winpath::Join(winpath::Join(dataDir, "logs"), "brindlemoor.log");
}

void Log::SetPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::string Log::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Log::Print(std::string_view message) {
  try {
    std::string text = oneline::Of(message);
    // The time is taken under the lock so that lines stay in time order.
    std::lock_guard lock(mu_);
    if (path_.empty()) return;
    // Logging is best effort and has nowhere to report its own failures: a
    // failed rotation lets the file grow until a later one succeeds, and a
    // failed write loses the line.
    if (auto size = FileSize(path_); size && *size > kRotateAbove)
      (void)RenameFile(path_, path_ + ".1");
    auto file = File::Append(path_);
    if (!file) return;
    (void)file->Write(clock_.Now().LogStamp() + " " + text + "\r\n");
    (void)file->Close();
  } catch (const std::exception&) {
    // Out of memory or no lock to be had: the line is lost.
  }
}

}  // namespace bm::winsys
