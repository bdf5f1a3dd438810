// Windows' side: the volume's size from the system, folders through the wide
// file functions.

#include <filesystem>
#include <system_error>

#include "app/facts.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace fs = std::filesystem;

Result<volumeSpace> spaceOf(std::string_view volume) {
  std::wstring wide = ToWide(volume);
  ULARGE_INTEGER available, total, free;
  // Uses the volume's own free bytes; the first figure, which a user's quota can lower, is passed
  // over.
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &free))
    return Error::New(winsys::SystemMessage(GetLastError()));
  return volumeSpace{.total = static_cast<int64_t>(total.QuadPart),
                     .free = static_cast<int64_t>(free.QuadPart)};
}

Error makeFolder(std::string_view path) {
  std::wstring wide = ToWide(path);
  // Without security attributes the folder takes its access rights from the parent. An existing
  // folder or a missing parent is an error.
  if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
  return Errorf("mkdir {}: {}", path, winsys::SystemMessage(GetLastError()));
}

void removeFolder(std::string_view path) {
  std::error_code ec;
  // The error code keeps remove_all from throwing, and a failure is dropped. A folder that is
  // already gone is no error.
  fs::remove_all(fs::path(ToWide(path)), ec);
}

std::vector<std::string> fileNames(std::string_view folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives no names, and an error midway keeps those already found.
  // Subfolders are skipped and not entered.
  for (fs::directory_iterator it(fs::path(ToWide(folder)), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec)) names.push_back(FromWide(it->path().filename().wstring()));
  return names;
}

}  // namespace bm::app
