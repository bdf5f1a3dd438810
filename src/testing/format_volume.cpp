/*
 * Turns a byte range of a disk image file into a FAT32 or NTFS volume by running the Debian
 * formatting tools. The FAT32 path lets the tool write straight into the image at an offset; the
 * NTFS path formats a temporary file of the volume's length, then copies it into the range. Both
 * report a tool's failure through the same runner, and both turn byte offsets into sector numbers
 * by whole division.
 */
#include "testing/format_volume.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "testing/sparse_copy.h"
#include "winsys/file.h"
#include "winsys/process.h"

namespace bm::testing {

namespace fs = std::filesystem;

namespace {
constexpr int64_t kMiB = int64_t{1} << 20;
}  // namespace

Error RunTool(std::string program, std::vector<std::string> args) {
  winsys::RunResult r = winsys::Run(Context::Background(), {.program = std::move(program),
                                                            .args = std::move(args),
                                                            .extra_env = std::nullopt,
                                                            .hidden = false});
  if (r.error.ok()) return {};
  // Standard error wins over standard output; if the chosen text is blank, the run's own error
  // text is used.
  std::string_view words = TrimSpace(r.err.empty() ? r.out : r.err);
  return Error::New(words.empty() ? r.error.text() : std::string(words));
}

int64_t FAT32Cluster(int64_t bytes) {
  const std::pair<int64_t, int64_t> table[] = {{64 * kMiB, 512},     {128 * kMiB, 1024},
                                               {256 * kMiB, 2048},   {8192 * kMiB, 4096},
                                               {16384 * kMiB, 8192}, {32768 * kMiB, 16384}};
  // Bounds are inclusive and the first match wins: exactly 8192 MiB gives 4096, one byte more
  // gives 8192.
  for (auto [up_to, cluster] : table)
    if (bytes <= up_to) return cluster;
  return 32768;
}

Error FormatFAT32(const fs::path& data, int64_t offset, int64_t length, int64_t sector,
                  std::string_view label) {
  const std::string first = std::to_string(offset / sector);
  std::vector<std::string> args = {
      "-F",       "32",
      "-S",       std::to_string(sector),
      "-s",       std::to_string(std::max<int64_t>(1, FAT32Cluster(length) / sector)),
      "-h",       first,
      "--offset", first};
  if (!label.empty()) args.insert(args.end(), {"-n", std::string(label)});
  // mkfs.fat counts the volume's size in 1024-byte blocks, whatever the sector size.
  args.insert(args.end(), {data.string(), std::to_string(length / 1024)});
  return RunTool("/usr/sbin/mkfs.fat", args);
}

Error FormatNTFS(const fs::path& data, int64_t offset, int64_t length, int64_t sector,
                 std::string_view label) {
  // mkntfs writes only to a file of its own: it is made beside the disk and
  // copied in with its holes.
  const fs::path tmp = data.parent_path() / fmt::format("ntfs-{}-{}.tmp", ::getpid(), offset);
  // Declared before the file is created, so every return below deletes it; the error code keeps
  // the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{tmp};
  {
    auto file = winsys::File::Create(tmp.string());
    Error err = file ? file->SetLength(length) : file.error();
    // Closed here so that mkntfs opens a finished file, whose length sets the volume's size.
    if (!err) err = file->Close();
    if (err) return err;
  }
  std::vector<std::string> args = {
      "-Q", "-F",  "-q", "-s", std::to_string(sector), "-p", std::to_string(offset / sector),
      "-H", "255", "-S", "63"};
  if (!label.empty()) args.insert(args.end(), {"-L", std::string(label)});
  args.push_back(tmp.string());
  if (Error e = RunTool("/usr/sbin/mkntfs", args)) return e;
  std::string err = CopySparse(tmp, 0, data, offset, length);
  if (!err.empty()) return Error::New(err);
  return {};
}

}  // namespace bm::testing
