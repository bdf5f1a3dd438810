/*
 * Provides the folder listing, file details, Downloads folder and system drive for the ISO search
 * through the Windows API. Paths go in as UTF-8 and are widened for each call; sizes and times
 * come back as split 32-bit halves that sizeOf and fromFileTime join.
 */
#include <cstdint>
#include <memory>

#include "app/isos.h"
#include "base/env.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

#include <shlobj.h>

namespace bm::app::isofs {

namespace {

// FOLDERID_Downloads.
constexpr GUID kDownloadsFolder = {
    0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};

Time fromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 11644473600 is the number of seconds from 1601 to 1970. For example, 116444736000000001 ticks
  // give second 0 and a remainder of 1 tick, thus 100 nanoseconds.
  auto seconds = static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
  auto nanos = static_cast<int32_t>(ticks % 10000000 * 100);
  return Time::FromUnix(seconds, nanos).Local();
}

int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

Error lastError(std::string_view op, std::string_view path) {
  return Errorf("{} {}: {}", op, path, winsys::SystemMessage(GetLastError()));
}

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

}  // namespace

std::optional<std::string> knownDownloads() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(kDownloadsFolder, 0, nullptr, &path);
  // Takes ownership before the result is checked, since the buffer must be freed even when the
  // call fails; CoTaskMemFree accepts null.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);
  if (FAILED(hr) || !path) return std::nullopt;
  return FromWide(path);
}

std::string systemDrive() { return Getenv("SystemDrive"); }

Result<std::vector<Entry>> list(const std::string& dir) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(ToWide(dir + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", dir);
  std::unique_ptr<void, FindCloser> owned(h);
  std::vector<Entry> entries;
  do {
    std::string name = FromWide(data.cFileName);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::File;
    // Tested before the directory bit because a junction carries both and would otherwise count as
    // a plain folder.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = Kind::Other;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = Kind::Folder;
    }
    entries.push_back({.name = std::move(name),
                       .kind = kind,
                       .size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                       .mod = fromFileTime(data.ftLastWriteTime)});
  } while (FindNextFileW(h, &data));
  // FindNextFileW returns false at the end and on failure alike; the error code tells a full list
  // from a broken-off one.
  if (GetLastError() != ERROR_NO_MORE_FILES) return lastError("read", dir);
  return entries;
}

Result<isoFile> details(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(ToWide(path).c_str(), GetFileExInfoStandard, &data))
    return lastError("stat", path);
  return isoFile{.path = path,
                 .size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                 .mod = fromFileTime(data.ftLastWriteTime)};
}

}  // namespace bm::app::isofs
