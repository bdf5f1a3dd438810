// The simulated PC's side: folders below the simulated drives, the known
// folder, the environment and the volumes from its records.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

// Seconds and nanoseconds go in as two numbers, so nothing below a second is lost.
Time modTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).Local();
}

// The answer depends on the call that filled st: ListFolder uses lstat, so a link arrives as a
// link and becomes Other, whatever it points to.
EntryKind kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// Whether path names a simulated drive's root: "E:", or "E:" and slashes.
bool isDriveRoot(std::string_view path) {
  if (sim::HostPath(path).empty()) return false;
  std::string_view rest = path.substr(std::min<size_t>(path.size(), 2));
  return rest.find_first_not_of("\\/") == std::string_view::npos;
}

}  // namespace

Error MakeFolder(std::string_view path) {
  // A drive's folder is there while its volume is: a drive that is gone
  // (a stick pulled out) is not made again.
  if (isDriveRoot(path)) {
    struct stat st;
    return PathError("mkdir", path, ::stat(LocalPath(path).c_str(), &st) == 0 ? EEXIST : ENOENT);
  }
  if (::mkdir(LocalPath(path).c_str(), 0700) == 0) return {};
  return LastPathError("mkdir", path);
}

namespace folders {

Error removeEmptyFolder(std::string_view path) {
  // rmdir refuses a folder that still has entries, so removeContents has to empty it first.
  if (::rmdir(LocalPath(path).c_str()) == 0) return {};
  return LastPathError("remove", path);
}

}  // namespace folders

Result<std::vector<FolderEntry>> ListFolder(std::string_view dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(LocalPath(dir), ec);
  if (ec) return PathError("open", dir, static_cast<uint32_t>(ec.value()));
  std::vector<FolderEntry> entries;
  // A failing increment(ec) also turns the iterator into the end one, so the loop stops for both
  // reasons and only ec, looked at after it, tells a failure from the end.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st;
    // An entry deleted since it was listed fails here and is left out without failing the whole
    // listing.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries.push_back({.name = it->path().filename().string(),
                       .kind = kindOf(st),
                       .size = static_cast<int64_t>(st.st_size),
                       .mod = modTime(st)});
  }
  if (ec) return PathError("read", dir, static_cast<uint32_t>(ec.value()));
  return entries;
}

Result<FileDetails> DetailsOf(std::string_view path) {
  struct stat st;
  // stat follows links, unlike the lstat in ListFolder: a link gives its target's size and time,
  // and a dangling one is an error.
  if (::stat(LocalPath(path).c_str(), &st) != 0) return LastPathError("stat", path);
  return FileDetails{.size = static_cast<int64_t>(st.st_size), .mod = modTime(st)};
}

std::optional<std::string> KnownDownloads() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return std::nullopt;
  auto it = machine->KnownFolders.find("Downloads");
  if (it == machine->KnownFolders.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string SystemDrive() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return "";
  auto it = machine->Env.find("SystemDrive");
  return it == machine->Env.end() ? "" : it->second;
}

// The simulated PC's environment, so that a temporary file always lands in
// a folder of the PC.
std::string TempFolder() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return "";
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    auto value = machine->Env.find(name);
    if (value != machine->Env.end() && !value->second.empty()) return value->second;
  }
  auto drive = machine->Env.find("SystemDrive");
  return (drive != machine->Env.end() ? drive->second : std::string("C:")) + "\\Windows";
}

Result<VolumeSpace> SpaceOf(std::string_view volume) {
  auto volumes = sim::Read<std::vector<sim::Volume>>("volumes.json");
  if (!volumes) return volumes.error();
  // The GUID path is compared as exact text, so letter case and the closing backslash count.
  for (const sim::Volume& v : *volumes)
    if (v.GUID == volume) return VolumeSpace{.total = v.Total, .free = v.Free};
  return sim::Missing();
}

}  // namespace bm::winsys
