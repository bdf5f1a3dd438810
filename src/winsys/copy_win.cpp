#include "winsys/copy.h"

#include "base/win/handle.h"
#include "base/win/windows.h"

#include <vector>

#include "base/utf16.h"
#include "winsys/syserror.h"

namespace bm::winsys {

// Windows has no copy between two open files; the bytes go through the buffer.
Result<size_t> FileTransfer::Step(std::span<char> buffer) { return throughBuffer(buffer); }

// The system's cache reads ahead of a file read in order by itself.
ReadAhead::~ReadAhead() = default;
Result<ReadAhead> ReadAhead::Open(std::string_view) { return ReadAhead(); }
Error ReadAhead::Ask(int64_t, int64_t) { return {}; }

Error CopyReserved(const std::string& source, const std::string& destination, int64_t size) {
  win::Handle in(CreateFileW(ToWide(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.get()) return LastPathError("open", source);
  win::Handle out(CreateFileW(ToWide(destination).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.get()) return LastPathError("open", destination);
  FILE_ALLOCATION_INFO reserve{};
  reserve.AllocationSize.QuadPart = size;
  if (!SetFileInformationByHandle(out.get(), FileAllocationInfo, &reserve, sizeof reserve)) {
    Error err = LastError();
    return Wrapf(err, "reserving space: {}", err);
  }
  std::vector<char> buf(size_t{4} << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return LastPathError("read", source);
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), got, &put, nullptr) || put != got)
      return LastPathError("write", destination);
  }
  if (!CloseHandle(out.release())) return LastPathError("close", destination);
  return {};
}

Error CopyUnbuffered(const std::string& source, const std::string& destination) {
  if (!CopyFileExW(ToWide(source).c_str(), ToWide(destination).c_str(), nullptr, nullptr, nullptr,
                   COPY_FILE_NO_BUFFERING))
    return LastError("CopyFileEx");
  return {};
}

Error FlushFile(const std::string& path) {
  win::Handle h(CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.get()) return LastPathError("open", path);
  if (!FlushFileBuffers(h.get())) return LastPathError("flush", path);
  if (!CloseHandle(h.release())) return LastPathError("close", path);
  return {};
}

}  // namespace bm::winsys
