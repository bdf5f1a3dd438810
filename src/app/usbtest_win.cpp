// The stick test's disks: \\.\PhysicalDrive<n> without the system's cache,
// one synchronous transfer at a time with its offset in the request.

#include "base/win/windows.h"

#include <string>

#include "app/usbtest.h"
#include "base/utf16.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace {

class PhysicalDrive final : public TestDisk {
 public:
  PhysicalDrive(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  PhysicalDrive(const PhysicalDrive&) = delete;
  PhysicalDrive& operator=(const PhysicalDrive&) = delete;
  ~PhysicalDrive() override { CloseHandle(h_); }

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD moved = 0;
    const auto size = static_cast<DWORD>(buf.size());
    BOOL ok = write ? WriteFile(h_, buf.data(), size, &moved, &o)
                    : ReadFile(h_, buf.data(), size, &moved, &o);
    if (!ok) return winsys::LastPathError(write ? "write" : "read", path_);
    return static_cast<size_t>(moved);
  }

  Error Flush() override {
    if (!FlushFileBuffers(h_)) return winsys::LastPathError("flush", path_);
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t share) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winsys::LastPathError("open", path);
  return std::unique_ptr<TestDisk>(std::make_unique<PhysicalDrive>(h, std::move(path)));
}

}  // namespace bm::app
