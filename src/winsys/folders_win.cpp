// Windows' side: the wide file functions, the shell's known folder and the
// volume's size from the system.

#include "base/win/windows.h"

#include <shlobj.h>

#include <cstdint>
#include <memory>

#include "base/utf16.h"
#include "winsys/env.h"
#include "winsys/folders.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

// FOLDERID_Downloads.
constexpr GUID kDownloadsFolder = {
    0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};

Time fromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 11644473600 seconds lie between the start of 1601 and that of 1970: 116444736000000005 ticks
  // give second 0 and 500 nanoseconds. The cast to a signed type comes before the subtraction, so
  // a time before 1970 turns negative and does not wrap.
  auto seconds = static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
  // The remainder is at most 9999999 ticks, so at most 999999900 nanoseconds, which fits an
  // int32_t.
  auto nanos = static_cast<int32_t>(ticks % 10000000 * 100);
  return Time::FromUnix(seconds, nanos).Local();
}

int64_t sizeOf(DWORD high, DWORD low) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// A search handle has to be closed with FindClose; CloseHandle is not for it.
struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

}  // namespace

Error MakeFolder(std::string_view path) {
  std::wstring wide = ToWide(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
  return LastPathError("mkdir", path);
}

namespace folders {

Error removeEmptyFolder(std::string_view path) {
  std::wstring wide = ToWide(path);
  // Only an empty folder can go this way; RemoveTree deletes the contents before it calls this.
  if (RemoveDirectoryW(wide.c_str())) return {};
  return LastPathError("remove", path);
}

}  // namespace folders

Result<std::vector<FolderEntry>> ListFolder(std::string_view dir) {
  std::wstring pattern = ToWide(dir) + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", dir);
  // Closes the search on each way out below, and only after the return value has been built, so
  // closing cannot disturb the error being reported.
  std::unique_ptr<void, FindCloser> owned(h);
  std::vector<FolderEntry> entries;
  do {
    std::string name = FromWide(data.cFileName);
    // The search lists the folder itself and its parent too; a caller walking down the entries
    // would go round in circles.
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::File;
    // Tested before the directory bit because a junction or a link to a folder carries both:
    // attributes 0x410 give Other, 0x10 alone gives Folder.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = EntryKind::Other;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = EntryKind::Folder;
    }
    entries.push_back({.name = std::move(name),
                       .kind = kind,
                       .size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                       .mod = fromFileTime(data.ftLastWriteTime)});
  } while (FindNextFileW(h, &data));
  // FindNextFileW returns false at the end and on a failure alike; only the last error tells them
  // apart, so no other system call may come between the loop and this test.
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastPathError("read", dir);
  return entries;
}

Result<FileDetails> DetailsOf(std::string_view path) {
  std::wstring wide = ToWide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return LastPathError("stat", path);
  return FileDetails{.size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                     .mod = fromFileTime(data.ftLastWriteTime)};
}

std::optional<std::string> KnownDownloads() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(kDownloadsFolder, 0, nullptr, &path);
  // Taken over before the result is tested, as the buffer is the caller's to free whether or not
  // the query succeeded.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);
  if (FAILED(hr) || !path) return std::nullopt;
  return FromWide(path);
}

std::string SystemDrive() { return Getenv("SystemDrive"); }

std::string TempFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return "";
  return FromWide(std::wstring_view(temp, n));
}

Result<VolumeSpace> SpaceOf(std::string_view volume) {
  std::wstring wide = ToWide(volume);
  ULARGE_INTEGER available, total, free;
  // The first result can be held down by the user's quota, so it is not passed on;
  // VolumeSpace.free counts all free bytes.
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &free)) return LastError();
  return VolumeSpace{.total = static_cast<int64_t>(total.QuadPart),
                     .free = static_cast<int64_t>(free.QuadPart)};
}

}  // namespace bm::winsys
