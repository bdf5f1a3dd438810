#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "winsys/env.h"
#include "winsys/pending_file.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys::sim {

std::filesystem::path Root() { return Getenv("BRINDLEMOOR_SIM"); }

std::filesystem::path HostPath(std::string_view path) {
  if (Root().empty() || path.size() < 2 || path[1] != ':') return {};
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  std::string rest(path.substr(2));
  for (char& c : rest)
    if (c == '\\') c = '/';
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return Root() / "drives" / std::string(1, letter) / rest;
}

Error Missing() {
#ifdef _WIN32
  constexpr uint32_t kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
#else
  constexpr uint32_t kFileNotFound = ENOENT;
#endif
  return Error::New(SystemMessage(kFileNotFound));
}

Result<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Missing();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Backslashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

namespace {

// Whether path lies on the volume mounted at root (E:\ or C:\mnt\x\ with its
// last backslash), the root itself named with or without that backslash.
bool beneath(std::string_view path, std::string_view root) {
  const std::string_view bare = root.substr(0, root.size() - 1);
  return path.size() >= bare.size() && EqualFold(path.substr(0, bare.size()), bare) &&
         (path.size() == bare.size() || path[bare.size()] == '\\');
}

}  // namespace

PathVolume VolumeOf(const std::vector<Volume>& list, std::string_view path) {
  const std::string p = Backslashed(path);
  PathVolume found;
  for (const Volume& v : list)
    for (const std::string& m : v.Paths) {
      std::string root = Backslashed(m);
      if (!root.ends_with('\\')) root += '\\';
      if (beneath(p, root) && root.size() > found.mount.size()) found = {&v, root};
    }
  return found;
}

std::string DriveLetter(const Volume& v) {
  for (const auto& p : v.Paths)
    if (p.size() == 3 && p[1] == ':') return p.substr(0, 1);
  return "";
}

std::optional<char> FreeLetter(const std::vector<Volume>& list) {
  for (char l = 'D'; l <= 'Z'; l++) {
    bool used = std::filesystem::exists(Root() / "drives" / std::string(1, l));
    for (const auto& v : list) used = used || EqualFold(DriveLetter(v), std::string(1, l));
    if (!used) return l;
  }
  return std::nullopt;
}

Error WriteVolumes(const std::vector<Volume>& list) {
  if (Root().empty()) return Missing();
  return ReplaceFile((Root() / "volumes.json").string(), json::EncodeIndent(list));
}

}  // namespace bm::winsys::sim
