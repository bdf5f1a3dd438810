// The stick test's disks on the simulated PC: disks/<n>/data, past the host's
// cache where its file system allows it (O_DIRECT), as the real device is.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/start.h"
#include "app/usbtest/stick_check_internal.h"
#include "base/winpath.h"
#include "windisk/windisk.h"
#include "winsys/copy.h"
#include "winsys/file.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace {

// A device, not a file: transfers end at the disk's size. A write that starts
// at the end fails as a full device does, and one that crosses it is cut
// short there, as is a read; the data file never grows.
class SimDisk final : public TestDisk {
 public:
  SimDisk(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  SimDisk(const SimDisk&) = delete;
  SimDisk& operator=(const SimDisk&) = delete;
  ~SimDisk() override { ::close(fd_); }

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    const int64_t room = std::max<int64_t>(size_ - offset, 0);
    if (room == 0 && write) return winsys::PathError("write", path_, ENOSPC);
    const size_t length = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(room));
    ssize_t n;
    do
      n = write ? ::pwrite(fd_, buf.data(), length, offset)
                : ::pread(fd_, buf.data(), length, offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return winsys::LastPathError(write ? "write" : "read", path_);
    return static_cast<size_t>(n);
  }

  Error Flush() override {
    if (::fsync(fd_) != 0) return winsys::LastPathError("flush", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
};

int openData(const std::string& data, int flags) {
  int fd;
  do fd = ::open(data.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// As GetTempPathW looks: TMP, TEMP, USERPROFILE, and else the Windows folder,
// so that the test file always lands in a folder of the PC.
std::string tempFolderOf(const winsys::sim::Machine& machine) {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    auto value = machine.Env.find(name);
    if (value != machine.Env.end() && !value->second.empty()) return value->second;
  }
  auto drive = machine.Env.find("SystemDrive");
  return (drive != machine.Env.end() ? drive->second : std::string("C:")) + "\\Windows";
}

}  // namespace

// Sharing has no meaning for a host file: the share mode is Windows' alone.
Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t /*share*/) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  if (number < 0) return winsys::PathError("open", path, ENOENT);
  auto disk =
      winsys::sim::Read<winsys::sim::Disk>("disks/" + std::to_string(number) + "/disk.json");
  if (!disk) return Wrapf(disk.error(), "open {}: {}", path, disk.error());
  const std::string data =
      (winsys::sim::Root() / "disks" / std::to_string(number) / "data").string();
  int flags = ((access & kGenericWrite) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = openData(data, flags | O_DIRECT);
  // Some file systems (tmpfs) refuse direct transfers: the cache then stays.
  if (fd < 0 && errno == EINVAL) fd = openData(data, flags);
  if (fd < 0) return winsys::LastPathError("open", path);
  return std::unique_ptr<TestDisk>(std::make_unique<SimDisk>(fd, std::move(path), disk->Size));
}

// The same steps as on Windows, with fallocate standing in for reserving
// the allocation size (FileAllocationInfo): the space is taken, the size kept.
Error copyReserved(const std::string& source, const std::string& destination, int64_t size) {
  const std::string from = winsys::LocalPath(source), to = winsys::LocalPath(destination);
  int in = openData(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return winsys::LastPathError("open", source);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  int out = openData(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (out < 0) return winsys::LastPathError("open", destination);
  Closer out_closer{out};
  if (::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
    return Wrapf(winsys::LastError(), "reserving space: {}", winsys::LastError());
  std::vector<char> buf(size_t{4} << 20);
  for (;;) {
    ssize_t got;
    do got = ::read(in, buf.data(), buf.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return winsys::LastPathError("read", source);
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::write(out, buf.data() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return winsys::LastPathError("write", destination);
      put += n;
    }
  }
  out_closer.fd = -1;
  if (::close(out) != 0) return winsys::LastPathError("close", destination);
  return {};
}

Error flushFile(const std::string& path) {
  int fd = openData(winsys::LocalPath(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return winsys::LastPathError("open", path);
  Error err;
  if (::fsync(fd) != 0) err = winsys::LastPathError("flush", path);
  if (::close(fd) != 0 && !err) err = winsys::LastPathError("close", path);
  return err;
}

// The program's own file copy stands in for Windows' unbuffered CopyFileEx.
Error copyFileEx(const std::string& source, const std::string& destination) {
  return winsys::CopyFile(source, destination);
}

// The Linux build's console is the terminal: standard output, and standard
// input for CONIN$; its folders are the simulated PC's.
UsbTestHost usbTestHost() {
  UsbTestHost host;
  host.console = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  host.readLine = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  if (auto program = windisk::DefaultSystem().ProgramPath())
    host.programFolder = winpath::Join(*program, "..");
  if (auto machine = winsys::sim::Read<winsys::sim::Machine>("machine.json"))
    host.tempFolder = tempFolderOf(*machine);
  host.stickTest = stickTestSwitch();
  host.clock = &SystemClock();
  host.zone = [](const Time& t) {
    std::time_t at = static_cast<std::time_t>(t.Unix());
    std::tm local{};
    if (!localtime_r(&at, &local) || !local.tm_zone) return std::string("UTC");
    return std::string(local.tm_zone);
  };
  return host;
}

}  // namespace bm::app
