// The Linux build's Downloads folders and file details come from the
// simulated PC.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/isos.h"
#include "winsys/file.h"
#include "winsys/sim.h"
#include "winsys/syserror.h"

namespace bm::app::isofs {

namespace {

namespace sim = winsys::sim;

Time modTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).Local();
}

Kind kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

}  // namespace

// An unreadable machine.json, a missing entry and an empty one all give nullopt, so a caller that
// gets a value has a non-empty path.
std::optional<std::string> knownDownloads() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return std::nullopt;
  auto it = machine->KnownFolders.find("Downloads");
  if (it == machine->KnownFolders.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string systemDrive() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return "";
  auto it = machine->Env.find("SystemDrive");
  return it == machine->Env.end() ? "" : it->second;
}

Result<std::vector<Entry>> list(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(winsys::LocalPath(dir), ec);
  if (ec) return Errorf("open {}: {}", dir, ec.message());
  std::vector<Entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st;
    // lstat describes a symbolic link itself, not its target, so kindOf makes a link Kind::Other;
    // details follows links because it uses stat. An entry that cannot be examined, perhaps
    // deleted meanwhile, is left out without failing the whole listing.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries.push_back({.name = it->path().filename().string(),
                       .kind = kindOf(st),
                       .size = static_cast<int64_t>(st.st_size),
                       .mod = modTime(st)});
  }
  // A failed increment sets ec and makes the iterator equal to the end, so the loop ends as it
  // does after the last entry. Without this check a half-read folder would pass for a complete
  // list.
  if (ec) return Errorf("read {}: {}", dir, ec.message());
  return entries;
}

Result<isoFile> details(const std::string& path) {
  struct stat st;
  if (::stat(winsys::LocalPath(path).c_str(), &st) != 0)
    return Errorf("stat {}: {}", path, winsys::SystemMessage(static_cast<uint32_t>(errno)));
  return isoFile{.path = path, .size = static_cast<int64_t>(st.st_size), .mod = modTime(st)};
}

}  // namespace bm::app::isofs
