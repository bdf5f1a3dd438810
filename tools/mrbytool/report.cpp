/*
 * Builds the progress and summary lines as text and limits how often progress is printed.
 * ProgressLines keeps the byte count of its last line, decides from it whether a report is due,
 * and leaves the wording to ProgressLine. VerifySummary ends with what TimeAndSpeed returns.
 */
#include "mrbytool/report.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"

namespace bm::mrbytool {

namespace {
constexpr int64_t kEvery = 64 << 20;
}  // namespace

std::string ProgressLine(std::string_view verb, int64_t done, int64_t size) {
  const double mib = 1 << 20;
  if (size <= 0) return fmt::format("{}: {:.1f} MiB", verb, done / mib);
  // Integer division rounds the share down, so 100% appears only once done reaches size. The
  // product fits in 64 bits up to about 92 PB.
  return fmt::format("{}: {}% ({:.1f} of {:.1f} MiB)", verb, done * 100 / size, done / mib,
                     size / mib);
}

void ProgressLines::operator()(int64_t done, int64_t size) {
  // The last report once; others when 64 MiB have passed since the line before.
  if (done == size ? done == printed_ : done - printed_ < kEvery) return;
  printed_ = done;
  fmt::print(out_, "{}\n", ProgressLine(verb_, done, size));
  // Flushed after each line so that a reader of a file or pipe sees progress while the work still
  // runs.
  std::fflush(out_);
}

std::string TimeAndSpeed(int64_t bytes, std::chrono::nanoseconds elapsed) {
  return fmt::format("{:.2f}s, {:.1f} MB/s", std::chrono::duration<double>(elapsed).count(),
                     Speed(bytes, elapsed));
}

std::string VerifySummary(const mrby::VerifyResult& r, std::chrono::nanoseconds elapsed) {
  const auto& t = r.Trailer;
  return fmt::format(
      "format version {}, file {} bytes, {} records, captured {} bytes, zero {}, stored {}, "
      "sha256 {}, {}",
      r.FormatVersion, r.FileSize, t.Records, t.CapturedBytes, t.ZeroBytes, t.StoredBytes,
      crypto::Hex(r.SHA256), TimeAndSpeed(r.FileSize, elapsed));
}

}  // namespace bm::mrbytool
