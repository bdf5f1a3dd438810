// The nearest POSIX reading of the Windows access rules: the folder is the
// owner's alone (0700) and nothing below it grants group or others anything.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "winsys/file.h"
#include "winsys/secure_dir.h"
#include "winsys/syserror.h"

namespace bm::winsys::securedir {

namespace {

Error pathError(std::string_view op, std::string_view path, int code) {
  return Errorf("{} {}: {}", op, path, SystemMessage(static_cast<uint32_t>(code)));
}

Error changeMode(std::string_view path, mode_t mode) {
  if (::chmod(LocalPath(path).c_str(), mode) == 0) return {};
  return pathError("chmod", path, errno);
}

class PosixAccess final : public Access {
 public:
  Error protectFolder(std::string_view folder) override { return changeMode(folder, 0700); }
  Error inheritOnly(std::string_view path) override {
    struct stat st;
    if (::lstat(LocalPath(path).c_str(), &st) != 0) return pathError("lstat", path, errno);
    return changeMode(path, st.st_mode & 07700);
  }
};

}  // namespace

const char kSeparator = '/';

Result<Kind> kindOf(std::string_view path) {
  struct stat st;
  if (::lstat(LocalPath(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return pathError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

Result<std::vector<std::string>> entryNames(std::string_view folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(LocalPath(folder), ec);
  std::vector<std::string> names;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return pathError("open", folder, ec.value());
  return names;
}

Error makeFolders(std::string_view path) {
  auto kind = kindOf(path);
  if (kind && (*kind == Kind::Folder || *kind == Kind::Link)) return {};
  std::error_code ec;
  std::filesystem::create_directories(LocalPath(path), ec);
  if (ec) return pathError("mkdir", path, ec.value());
  return {};
}

Error removeLink(std::string_view path) {
  if (::unlink(LocalPath(path).c_str()) == 0) return {};
  return pathError("remove", path, errno);
}

Result<std::unique_ptr<Access>> newAccess() {
  return std::unique_ptr<Access>(std::make_unique<PosixAccess>());
}

}  // namespace bm::winsys::securedir
