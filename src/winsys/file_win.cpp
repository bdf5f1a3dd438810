#include <string>

#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/file.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Callers keep their wide texts alive until the error code is read, so that
// freeing them cannot change it.
Error pathError(std::string_view op, std::string_view path, DWORD code) {
  return Errorf("{} {}: {}", op, path, SystemMessage(code));
}

// Others may read, write, rename and delete the file while it is open, as
// they may on the other builds.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<File> openWith(std::string_view path, DWORD access, DWORD disposition) {
  std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  return File(std::string(path), reinterpret_cast<intptr_t>(h));
}

}  // namespace

Result<File> File::Open(std::string_view path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING);
}
Result<File> File::Create(std::string_view path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}
Result<File> File::Append(std::string_view path) {
  // Append-only access: every write goes to the end, even with other writers.
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

Result<size_t> File::Read(char* buf, size_t size) {
  DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return pathError("read", path_, code);
  }
  return size_t{got};
}

Error File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(handleOf(handle_), bytes.data(), want, &done, nullptr))
      return pathError("write", path_, GetLastError());
    bytes.remove_prefix(done);
  }
  return {};
}

Error File::Close() {
  if (handle_ == -1) return {};
  if (!CloseHandle(handleOf(std::exchange(handle_, -1))))
    return pathError("close", path_, GetLastError());
  return {};
}

Error RenameFile(std::string_view from, std::string_view to) {
  std::wstring wfrom = ToWide(from), wto = ToWide(to);
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return Errorf("rename {} {}: {}", from, to, SystemMessage(GetLastError()));
}

Error RemoveFile(std::string_view path) {
  std::wstring wide = ToWide(path);
  if (DeleteFileW(wide.c_str())) return {};
  return pathError("remove", path, GetLastError());
}

bool FileExists(std::string_view path) {
  return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<uint64_t> FileSize(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  std::wstring wide = ToWide(path);
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return pathError("stat", path, GetLastError());
  return uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

}  // namespace bm::winsys
