// The stick test's disks: \\.\PhysicalDrive<n> without the system's cache,
// one synchronous transfer at a time with its offset in the request.

#include "base/win/handle.h"
#include "base/win/windows.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/start.h"
#include "app/usbtest/stick_check_internal.h"
#include "base/utf16.h"
#include "base/winpath.h"
#include "windisk/windisk.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace {

class PhysicalDrive final : public TestDisk {
 public:
  PhysicalDrive(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD moved = 0;
    const auto size = static_cast<DWORD>(buf.size());
    BOOL ok = write ? WriteFile(h_.get(), buf.data(), size, &moved, &o)
                    : ReadFile(h_.get(), buf.data(), size, &moved, &o);
    if (!ok) return winsys::LastPathError(write ? "write" : "read", path_);
    return static_cast<size_t>(moved);
  }

  Error Flush() override {
    if (!FlushFileBuffers(h_.get())) return winsys::LastPathError("flush", path_);
    return {};
  }

 private:
  win::Handle h_;
  std::string path_;
};

// The console's own input or output; an empty handle when there is none.
HANDLE openConsoleFile(const wchar_t* name, DWORD access) {
  return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// One line typed into the console, without its line end; none when CONIN$
// does not open.
std::optional<std::string> consoleLine() {
  win::Handle in(openConsoleFile(L"CONIN$", GENERIC_READ | GENERIC_WRITE));
  if (!in.get()) return std::nullopt;
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(in.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The zone's capitals stand for it ("Pacific Standard Time" gives "PST"):
// Windows names its zones only in words.
std::string zoneAt(const Time& t) {
  TIME_ZONE_INFORMATION info{};
  DWORD which = GetTimeZoneInformation(&info);
  if (which == TIME_ZONE_ID_INVALID) return "UTC";
  std::wstring name = which == TIME_ZONE_ID_DAYLIGHT ? info.DaylightName : info.StandardName;
  std::string caps;
  for (wchar_t c : name)
    if (c >= L'A' && c <= L'Z') caps += static_cast<char>(c);
  if (caps.empty())
    return fmt::format("{:+03}{:02}", t.Offset() / 3600, std::abs(t.Offset()) / 60 % 60);
  return caps;
}

}  // namespace

UsbTestHost usbTestHost() {
  // A console of the parent process's, or one of our own: the program is
  // built as a window program and starts without one.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  SetConsoleOutputCP(CP_UTF8);
  auto out = std::make_shared<win::Handle>(openConsoleFile(L"CONOUT$", GENERIC_WRITE));
  HANDLE stream = out->get() ? out->get() : GetStdHandle(STD_OUTPUT_HANDLE);
  UsbTestHost host;
  host.console = [out, stream](std::string_view text) {
    DWORD written = 0;
    // A console that takes nothing leaves the report file as the record.
    (void)WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  };
  host.readLine = consoleLine;
  if (auto program = windisk::DefaultSystem().ProgramPath())
    host.programFolder = winpath::Join(*program, "..");
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n > 0 && n <= MAX_PATH) host.tempFolder = FromWide(std::wstring_view(temp, n));
  host.stickTest = stickTestSwitch();
  host.clock = &SystemClock();
  host.zone = zoneAt;
  return host;
}

Error copyReserved(const std::string& source, const std::string& destination, int64_t size) {
  win::Handle in(CreateFileW(ToWide(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.get()) return winsys::LastPathError("open", source);
  win::Handle out(CreateFileW(ToWide(destination).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.get()) return winsys::LastPathError("open", destination);
  FILE_ALLOCATION_INFO reserve{};
  reserve.AllocationSize.QuadPart = size;
  if (!SetFileInformationByHandle(out.get(), FileAllocationInfo, &reserve, sizeof reserve))
    return Wrapf(winsys::LastError(), "reserving space: {}", winsys::LastError());
  std::vector<char> buf(size_t{4} << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return winsys::LastPathError("read", source);
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), got, &put, nullptr) || put != got)
      return winsys::LastPathError("write", destination);
  }
  if (!CloseHandle(out.release())) return winsys::LastPathError("close", destination);
  return {};
}

Error flushFile(const std::string& path) {
  win::Handle h(CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.get()) return winsys::LastPathError("open", path);
  if (!FlushFileBuffers(h.get())) return winsys::LastPathError("flush", path);
  if (!CloseHandle(h.release())) return winsys::LastPathError("close", path);
  return {};
}

Error copyFileEx(const std::string& source, const std::string& destination) {
  if (!CopyFileExW(ToWide(source).c_str(), ToWide(destination).c_str(), nullptr, nullptr, nullptr,
                   COPY_FILE_NO_BUFFERING))
    return winsys::LastError("CopyFileEx");
  return {};
}

Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t share) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winsys::LastPathError("open", path);
  return std::unique_ptr<TestDisk>(std::make_unique<PhysicalDrive>(h, std::move(path)));
}

}  // namespace bm::app
