// A stand-in for dism.exe that knows the one command the program runs:
//
//   dism /English /Split-Image /ImageFile:<image> /SWMFile:<first part> /FileSize:<MB>
//
// (switch names in any letter case, paths Windows paths of the simulated PC
// or the host's own). Debian's wimlib-imagex does the split, naming the parts
// as DISM does (install.swm, install2.swm, ...), and the parts are held to
// the simulated volume's rules as DISM's writes would be. Anything else fails
// with exit code 1. The Windows build refuses every command: Wine has no image tools.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/text.h"
#include "winsys/file.h"
#include "winsys/process.h"
#include "winsys/sim/volume_rules.h"
#include "winsys/syserror.h"
#endif

namespace {

void write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr std::string_view kBanner =
    "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.1\r\n\r\n";

int fail(int code, std::string_view message) {
  write("Error: " + std::to_string(code) + "\r\n\r\n" + std::string(message) +
        "\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n");
  return code == 2 ? 2 : 1;
}

#ifndef _WIN32

// The value of "/Name:value" (name in any letter case).
std::optional<std::string> switchValue(std::string_view arg, std::string_view name) {
  if (arg.size() <= name.size() + 2 || arg[0] != '/' || arg[name.size() + 1] != ':' ||
      !bm::EqualFold(arg.substr(1, name.size()), name))
    return std::nullopt;
  return std::string(arg.substr(name.size() + 2));
}

// wimlib-imagex writes the parts past the simulated volume's rules: each
// part is held to them afterwards, as Windows would have held DISM's writes.
// A refused part fails the split as DISM fails, and the parts go.
int keepVolumeRules(const std::string& first, const std::string& first_host) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(first_host).parent_path();
  const std::string stem = fs::path(first_host).stem().string();
  const std::string windows_dir = first.substr(0, first.find_last_of("\\/") + 1);
  std::vector<fs::path> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".swm" && e.path().stem().string().starts_with(stem))
      parts.push_back(e.path());
  uint32_t refused = 0;
  for (const fs::path& part : parts) {
    auto rules = bm::winsys::sim::VolumeRules::For(windows_dir + part.filename().string(), true);
    // A part listed a moment ago that cannot be sized reads as -1 bytes,
    // past no file's limit; the volume's room is counted all the same.
    if (rules) refused = rules->Written(static_cast<int64_t>(fs::file_size(part, ec)));
    if (refused) break;
  }
  // The split has failed already; a part that stays changes nothing of that.
  if (refused)
    for (const fs::path& part : parts) fs::remove(part, ec);
  if (auto rules = bm::winsys::sim::VolumeRules::For(first, true)) rules->Settle();
  if (!refused) return 0;
  return fail(static_cast<int>(refused), bm::winsys::SystemMessage(refused));
}

int split(const std::vector<std::string_view>& args) {
  if (args.size() != 5 || !bm::EqualFold(args[0], "/English") ||
      !bm::EqualFold(args[1], "/Split-Image"))
    return fail(87, "The command is not one that this DISM knows.");
  auto image = switchValue(args[2], "ImageFile");
  auto first = switchValue(args[3], "SWMFile");
  auto size = switchValue(args[4], "FileSize");
  if (!image || !first || !size || size->empty() || size->size() > 6 ||
      size->find_first_not_of("0123456789") != std::string::npos || *size == "0")
    return fail(87, "The command is not one that this DISM knows.");
  std::string from = bm::winsys::LocalPath(*image), to = bm::winsys::LocalPath(*first);
  if (!bm::winsys::FileExists(from)) return fail(2, "The system cannot find the file specified.");

  write("Splitting image\r\n");
  auto r = bm::winsys::Run(
      bm::Context::Background(),
      {.program = "/usr/bin/wimlib-imagex", .args = {"split", from, to, *size}, .extra_env = {}});
  if (r.error) return fail(1, bm::Tail(r.err + "\n" + r.out));
  if (int code = keepVolumeRules(*first, to); code != 0) return code;
  write(
      "[==========================100.0%==========================]\r\n"
      "The operation completed successfully.\r\n");
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  (void)argc;
  (void)argv;
  write(kBanner);
  return fail(1, "dism (fake): Wine has no image tools to split an image with");
#else
  write(kBanner);
  return split(std::vector<std::string_view>(argv + 1, argv + argc));
#endif
}
