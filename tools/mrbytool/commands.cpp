/*
 * Carries out one parsed command by calling the image libraries, timing the work, and printing a
 * single summary to out after the last step has succeeded. While a library call runs, its progress
 * goes to err through a ProgressLines object on the handler's stack. An error from the library or
 * from a file-size query is returned at once, so a failed command prints no summary. Run picks the
 * handler from args.Command.
 */
#include "mrbytool/commands.h"

#include <fmt/format.h>

#include <chrono>

#include "mrby/mrby.h"
#include "mrby/writer.h"
#include "mrbytool/report.h"
#include "vhdx/from_mrby.h"
#include "winsys/file.h"

namespace bm::mrbytool {

namespace {

using Clock = std::chrono::steady_clock;

Error make(const Context& ctx, const Args& a, std::FILE* out, std::FILE* err) {
  mrby::MakeOptions options;
  // Without a version on the command line, the default of MakeOptions stays in force.
  if (a.FormatVersion) options.FormatVersion = *a.FormatVersion;
  options.ParentImage = a.ParentImage;
  options.ParentDisk = a.ParentDisk;
  ProgressLines progress("make", err);
  const auto start = Clock::now();
  if (Error e = mrby::MakeImage(ctx, a.Disk, a.Image, options, progress.Progress())) return e;
  // Taken before the size queries, so the speed covers only the making; it counts the disk's
  // bytes, not the smaller or larger image file.
  const auto elapsed = Clock::now() - start;
  auto disk = winsys::FileSize(a.Disk);
  if (!disk) return disk.error();
  auto image = winsys::FileSize(a.Image);
  if (!image) return image.error();
  fmt::print(out, "made {}: {} image, file {} bytes of a {}-byte disk, {}\n", a.Image,
             a.ParentImage.empty() ? "full" : "incremental", *image, *disk,
             TimeAndSpeed(static_cast<int64_t>(*disk), elapsed));
  return {};
}

Error verify(const Context& ctx, const Args& a, std::FILE* out, std::FILE* err) {
  ProgressLines progress("verify", err);
  const auto start = Clock::now();
  auto r = mrby::Verify(ctx, a.Image, {.OnProgress = progress.Progress()});
  if (!r) return r.error();
  fmt::print(out, "sound image: {}\n", VerifySummary(*r, Clock::now() - start));
  return {};
}

Error toVhdx(const Context& ctx, const Args& a, std::FILE* out, std::FILE* err) {
  // The converter takes the image's length as an argument, so it is looked up by path before the
  // file is opened.
  auto size = winsys::FileSize(a.Image);
  if (!size) return size.error();
  auto image = winsys::File::Open(a.Image);
  if (!image) return image.error();
  ProgressLines progress("vhdx", err);
  const auto start = Clock::now();
  auto r =
      vhdx::FromMrbyNewIDs(ctx, *image, static_cast<int64_t>(*size), a.Vhdx, progress.Progress());
  if (!r) return r.error();
  const auto elapsed = Clock::now() - start;
  auto written = winsys::FileSize(a.Vhdx);
  if (!written) return written.error();
  fmt::print(out, "wrote {}: file {} bytes, from a sound image: {}\n", a.Vhdx, *written,
             VerifySummary(*r, elapsed));
  return {};
}

}  // namespace

Error Run(const Context& ctx, const Args& args, std::FILE* out, std::FILE* err) {
  switch (args.Command) {
    case Command::Make: return make(ctx, args, out, err);
    case Command::Verify: return verify(ctx, args, out, err);
    case Command::Vhdx: return toVhdx(ctx, args, out, err);
    case Command::Help: fmt::print(out, "{}", Usage()); return {};
  }
  return {};
}

}  // namespace bm::mrbytool
