#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "winsys/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys::sim {

std::filesystem::path Root() { return Getenv("BRINDLEMOOR_SIM"); }

std::filesystem::path HostPath(std::string_view path) {
  if (Root().empty() || path.size() < 2 || path[1] != ':') return {};
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  std::string rest(path.substr(2));
  // Leading slashes must go, since joining an absolute path would discard the root: "c:\a\b"
  // becomes drives/C/a/b.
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
  // Any failure to open counts as missing, not just absence.
  if (!in) return Missing();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace bm::winsys::sim
