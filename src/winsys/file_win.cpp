#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "base/win/windows.h"
#include "winsys/file.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Others may read, write, rename and delete the file while it is open, as
// they may on the other builds.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<File> openWith(std::string_view path, DWORD access, DWORD disposition) {
  std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", path);
  return File(std::string(path), reinterpret_cast<intptr_t>(h));
}

// At most this much per system call: the calls count in 32-bit units.
constexpr size_t kMaxCall = size_t{1} << 30;

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

Result<File> File::Open(std::string_view path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING);
}
Result<File> File::Create(std::string_view path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}
Result<File> File::CreateNew(std::string_view path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}
Result<File> File::Append(std::string_view path) {
  // Append-only access: every write goes to the end, even with other writers.
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

Result<size_t> File::Read(char* buf, size_t size) {
  DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buf, want, &got, nullptr)) {
    DWORD code = LastErrorCode();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return PathError("read", path_, code);
  }
  return size_t{got};
}

Error File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(handleOf(handle_), bytes.data(), want, &done, nullptr))
      return LastPathError("write", path_);
    bytes.remove_prefix(done);
  }
  return {};
}

Error File::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  while (!bytes.empty()) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    if (!WriteFile(handleOf(handle_), bytes.data(),
                   static_cast<DWORD>(std::min(bytes.size(), kMaxCall)), &done, &o))
      return LastPathError("write", path_);
    bytes = bytes.subspan(done);
    offset += done;
  }
  return {};
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED o = at(offset + static_cast<int64_t>(done));
    DWORD got = 0;
    if (!ReadFile(handleOf(handle_), buf.data() + done,
                  static_cast<DWORD>(std::min(buf.size() - done, kMaxCall)), &got, &o)) {
      DWORD code = LastErrorCode();
      if (code == ERROR_HANDLE_EOF) break;
      return PathError("read", path_, code);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Error File::SetLength(int64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &info, sizeof info))
    return LastPathError("truncate", path_);
  return {};
}

Error File::Sync() {
  if (!FlushFileBuffers(handleOf(handle_))) return LastPathError("sync", path_);
  return {};
}

// Windows starts no write-out of a range on request; flushing the whole file
// beside the writer gets the same effect: what was written by then goes to the
// device while the writer goes on, and the final Sync finds little left. The
// flush goes through a handle of its own, as a handle for plain (synchronous)
// use serves one call at a time and would hold the writes up meanwhile.
Error File::WriteBack(int64_t, int64_t) {
  win::Handle other(ReOpenFile(handleOf(handle_), GENERIC_WRITE, kShareAll, 0));
  if (!other.get() || !FlushFileBuffers(other.get())) return LastPathError("write back", path_);
  return {};
}

Error File::Close() {
  if (handle_ == -1) return {};
  if (!CloseHandle(handleOf(std::exchange(handle_, -1)))) return LastPathError("close", path_);
  return {};
}

std::string LocalPath(std::string_view path) { return std::string(path); }

Error RenameFile(std::string_view from, std::string_view to) {
  std::wstring wfrom = ToWide(from), wto = ToWide(to);
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const uint32_t code = LastErrorCode();
  return SystemError(fmt::format("rename {} {}", from, to), code);
}

Error RemoveFile(std::string_view path) {
  std::wstring wide = ToWide(path);
  if (DeleteFileW(wide.c_str())) return {};
  return LastPathError("remove", path);
}

bool FileExists(std::string_view path) {
  return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<uint64_t> FileSize(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  std::wstring wide = ToWide(path);
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return LastPathError("stat", path);
  return uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

}  // namespace bm::winsys
