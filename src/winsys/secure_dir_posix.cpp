// The nearest POSIX reading of the Windows access rules: the folder is the
// owner's alone (0700) and nothing below it grants group or others anything.
// Entries are opened relative to their folder's descriptor and never
// followed, so a link swapped in anywhere reaches nothing outside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "winsys/file.h"
#include "winsys/secure_dir.h"
#include "winsys/syserror.h"

namespace bm::winsys::securedir {

namespace {

int fdOf(const Entry& e) { return static_cast<int>(e.handle()); }

// A folder's descriptor may be used for listing and fchmod; any other
// entry's is an O_PATH one, which only names it: its mode is changed through
// the descriptor's own entry in /proc, which cannot lead anywhere else.
Error changeMode(const Entry& e, mode_t mode) {
  int rc = e.kind() == Kind::Folder
               ? ::fchmod(fdOf(e), mode)
               : ::chmod(fmt::format("/proc/self/fd/{}", fdOf(e)).c_str(), mode);
  if (rc == 0) return {};
  return LastPathError("chmod", e.path());
}

class PosixAccess final : public Access {
 public:
  Error lockFolder(const Entry& folder) override { return changeMode(folder, 0700); }
  Error protectFolder(const Entry& folder) override { return changeMode(folder, 0700); }
  Error inheritOnly(const Entry& entry) override {
    struct stat st;
    if (::fstat(fdOf(entry), &st) != 0) return LastPathError("lstat", entry.path());
    return changeMode(entry, st.st_mode & 07700);
  }
};

// Opens name relative to dir without following it, then looks at what was
// opened; a folder is opened again through that descriptor for reading.
Result<Entry> openAt(int dir, const std::string& name, std::string path) {
  int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Entry(std::move(path), -1, Kind::Missing);
    return LastPathError("lstat", path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = LastPathError("lstat", path);
    ::close(fd);
    return err;
  }
  // A file's other names (hard links) share its mode.
  Kind kind = S_ISLNK(st.st_mode)   ? Kind::Link
              : S_ISDIR(st.st_mode) ? Kind::Folder
              : st.st_nlink > 1     ? Kind::Link
                                    : Kind::File;
  Entry opened(path, fd, kind);
  if (kind != Kind::Folder) return opened;
  int folder = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return LastPathError("open", path);
  return Entry(std::move(path), folder, Kind::Folder);
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

const char kSeparator = '/';

void Entry::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<Kind> kindOf(std::string_view path) {
  struct stat st;
  if (::lstat(LocalPath(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return LastPathError("lstat", path);
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

Result<Entry> openPath(std::string_view path) {
  return openAt(AT_FDCWD, LocalPath(path), std::string(path));
}

Result<Entry> openEntry(const Entry& folder, std::string_view name) {
  return openAt(fdOf(folder), std::string(name), childPath(folder.path(), name));
}

Result<std::vector<std::string>> entryNames(const Entry& folder) {
  // The listing takes a descriptor of its own; the folder's stays open.
  int fd = ::fcntl(fdOf(folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return LastPathError("open", folder.path());
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    Error err = LastPathError("open", folder.path());
    ::close(fd);
    return err;
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return LastPathError("open", folder.path());
  return names;
}

Error removeLink(const Entry& folder, std::string_view name) {
  if (::unlinkat(fdOf(folder), std::string(name).c_str(), 0) == 0) return {};
  return LastPathError("remove", childPath(folder.path(), name));
}

Result<std::unique_ptr<Access>> newAccess() {
  return std::unique_ptr<Access>(std::make_unique<PosixAccess>());
}

}  // namespace bm::winsys::securedir
