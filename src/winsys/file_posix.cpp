#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "winsys/fd_posix.h"
#include "winsys/file.h"
#include "winsys/sim/sim.h"
#include "winsys/sim/volume_rules.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

// A file's size, and where it ends after a write of length bytes at offset
// (at its position for a negative offset).
struct Growth {
  int64_t size = 0;
  int64_t end = 0;
};

Result<Growth> growthOf(int fd, const std::string& path, int64_t offset, int64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LastPathError("stat", path);
  if (offset < 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return LastPathError("seek", path);
    // A file opened for appending writes at its end wherever its position is.
    offset = (::fcntl(fd, F_GETFL) & O_APPEND) != 0 ? st.st_size : at;
  }
  return Growth{.size = st.st_size, .end = std::max<int64_t>(st.st_size, offset + length)};
}

}  // namespace

Result<File> File::openWith(std::string_view path, int flags) {
  std::string p = LocalPath(path);
  auto rules = sim::VolumeRules::For(path, (flags & O_ACCMODE) != O_RDONLY);
  if (rules)
    if (uint32_t code = rules->Present()) return PathError("open", path, code);
  int fd;
  do fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastPathError("open", path);
  File file(std::move(p), fd);
  file.rules_ = std::move(rules);
  return file;
}

Error File::keepRules(std::string_view op, int64_t offset, int64_t length) {
  if (!rules_) return {};
  uint32_t code = rules_->Present();
  if (code == 0 && length > 0) {
    auto growth = growthOf(static_cast<int>(handle_), path_, offset, length);
    if (!growth) return growth.error();
    code = rules_->Grow(growth->size, growth->end);
  }
  return code ? PathError(op, path_, code) : Error();
}

Result<File> File::Open(std::string_view path) { return openWith(path, O_RDONLY); }
Result<File> File::Create(std::string_view path) {
  return openWith(path, O_RDWR | O_CREAT | O_TRUNC);
}
Result<File> File::Append(std::string_view path) {
  return openWith(path, O_WRONLY | O_APPEND | O_CREAT);
}
// O_EXCL makes the check and the creation one step, so two processes cannot both create the file.
// Even a dangling symbolic link at path counts as something there.
Result<File> File::CreateNew(std::string_view path) {
  return openWith(path, O_RDWR | O_CREAT | O_EXCL);
}

Result<size_t> File::Read(char* buf, size_t size) {
  if (Error e = keepRules("read", 0, 0)) return e;
  ssize_t n;
  do n = ::read(static_cast<int>(handle_), buf, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) return LastPathError("read", path_);
  return static_cast<size_t>(n);
}

Error File::Write(std::string_view bytes) {
  if (Error e = keepRules("write", -1, static_cast<int64_t>(bytes.size()))) return e;
  while (!bytes.empty()) {
    ssize_t n =
        ::write(static_cast<int>(handle_), bytes.data(), std::min(bytes.size(), kMostPerWrite));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastPathError("write", path_);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  if (Error e = keepRules("write", offset, static_cast<int64_t>(bytes.size()))) return e;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data(),
                         std::min(bytes.size(), kMostPerWrite), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastPathError("write", path_);
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (Error e = keepRules("read", 0, 0)) return e;
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data() + done, buf.size() - done,
                        offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastPathError("read", path_);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::SetLength(int64_t length) {
  if (Error e = keepRules("truncate", 0, length)) return e;
  int rc;
  do rc = ::ftruncate(static_cast<int>(handle_), length);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return LastPathError("truncate", path_);
  return {};
}

Error File::Sync() {
  if (Error e = keepRules("sync", 0, 0)) return e;
  int rc;
  do rc = ::fsync(static_cast<int>(handle_));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return LastPathError("sync", path_);
  return {};
}

Error File::WriteBack(int64_t offset, int64_t length) {
  // Starts the write-out of the range's dirty pages and waits for none of it.
  int rc;
  // On Linux a length of 0 means up to the end of the file.
  do rc = ::sync_file_range(static_cast<int>(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return LastPathError("write back", path_);
  return {};
}

Error File::Close() {
  if (handle_ < 0) return {};
  // The descriptor is gone after close even when it reports an error.
  int rc = ::close(static_cast<int>(std::exchange(handle_, -1)));
  const uint32_t code = LastErrorCode();  // before Settle's own calls change it
  if (auto rules = std::exchange(rules_, nullptr)) rules->Settle();
  if (rc < 0 && code != EINTR) return PathError("close", path_, code);
  return {};
}

std::string LocalPath(std::string_view path) {
  std::filesystem::path host = sim::HostPath(path);
  // An empty host path means that path is not the simulated PC's and is used unchanged.
  return host.empty() ? std::string(path) : host.string();
}

Error RenameFile(std::string_view from, std::string_view to) {
  if (::rename(LocalPath(from).c_str(), LocalPath(to).c_str()) == 0) return {};
  // Taken before the message is formatted, as an allocation there could change errno.
  const uint32_t code = LastErrorCode();
  return SystemError(fmt::format("rename {} {}", from, to), code);
}

Error RemoveFile(std::string_view path) {
  if (::unlink(LocalPath(path).c_str()) != 0) return LastPathError("remove", path);
  if (auto rules = sim::VolumeRules::For(path, true)) rules->Settle();
  return {};
}

// Also false when stat fails for another reason, such as a folder on the way that may not be
// searched.
bool FileExists(std::string_view path) {
  struct stat st;
  return ::stat(LocalPath(path).c_str(), &st) == 0;
}

Result<uint64_t> FileSize(std::string_view path) {
  struct stat st;
  if (::stat(LocalPath(path).c_str(), &st) != 0) return LastPathError("stat", path);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace bm::winsys
