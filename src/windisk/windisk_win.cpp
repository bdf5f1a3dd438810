#include "base/win/windows.h"

#include <winioctl.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "windisk/windisk.h"
#include "winsys/syserror.h"

namespace bm::windisk {

namespace {

static_assert(kDiskUpdateProperties == IOCTL_DISK_UPDATE_PROPERTIES);
static_assert(kGenericWrite == GENERIC_WRITE);

class WinDevice : public Device {
 public:
  explicit WinDevice(HANDLE h) : h_(h) {}

  CallResult Control(uint32_t code, std::span<const uint8_t> input,
                     std::span<uint8_t> out) override {
    DWORD returned = 0;
    // The parameter is not const, though Windows only reads the input buffer. An empty span
    // becomes a null pointer to go with its length of 0.
    void* in = input.empty() ? nullptr : const_cast<uint8_t*>(input.data());
    void* reply = out.empty() ? nullptr : out.data();
    // Without an OVERLAPPED the call waits for the result, and then &returned must not be null.
    if (!DeviceIoControl(h_.get(), code, in, static_cast<DWORD>(input.size()), reply,
                         static_cast<DWORD>(out.size()), &returned, nullptr)) {
      return {.Returned = 0, .Code = winsys::LastErrorCode()};
    }
    return {.Returned = returned, .Code = 0};
  }

 private:
  win::Handle h_;
};

class WinSystem : public System {
 public:
  Result<std::unique_ptr<Device>> Open(std::string_view path, uint32_t access) override {
    // Sharing both reading and writing lets the open succeed while others, Windows included, have
    // the disk or volume open.
    HANDLE h = CreateFileW(ToWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winsys::LastError();
    return std::unique_ptr<Device>(std::make_unique<WinDevice>(h));
  }

  std::vector<std::string> VolumeNames() override {
    std::vector<std::string> names;
    wchar_t buf[128];
    HANDLE find = FindFirstVolumeW(buf, std::size(buf));
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstVolumeW has already delivered a name, so it is stored before the next one is asked
    // for.
    do names.push_back(FromWide(buf));
    while (FindNextVolumeW(find, buf, std::size(buf)));
    FindVolumeClose(find);
    return names;
  }

  Result<std::vector<std::string>> MountPaths(std::string_view volume) override {
    std::vector<wchar_t> buf(1024);
    DWORD n = 0;
    if (!GetVolumePathNamesForVolumeNameW(ToWide(volume).c_str(), buf.data(),
                                          static_cast<DWORD>(buf.size()), &n)) {
      return winsys::LastError();
    }
    std::vector<std::string> paths;
    // The names stand one after another, each with a zero, and one more zero ends the list. For
    // "E:\" the loop therefore yields "E:\" and then an empty string.
    std::wstring_view all(buf.data(), std::min<size_t>(n, buf.size()));
    while (!all.empty()) {
      size_t end = all.find(L'\0');
      paths.push_back(FromWide(all.substr(0, end)));
      if (end == std::wstring_view::npos) break;
      all.remove_prefix(end + 1);
    }
    return paths;
  }

  Result<std::pair<std::string, std::string>> Information(std::string_view root) override {
    wchar_t label[261];
    wchar_t fs[64];
    if (!GetVolumeInformationW(ToWide(root).c_str(), label, std::size(label), nullptr, nullptr,
                               nullptr, fs, std::size(fs))) {
      return winsys::LastError();
    }
    // Windows fills in the label first, but the pair holds the file system first.
    return std::pair(FromWide(fs), FromWide(label));
  }

  Result<std::string> PathRoot(std::string_view path) override {
    wchar_t buf[1024];
    if (!GetVolumePathNameW(ToWide(path).c_str(), buf, std::size(buf))) return winsys::LastError();
    return FromWide(buf);
  }

  Result<std::string> NameOfMountPoint(std::string_view root) override {
    wchar_t buf[128];
    if (!GetVolumeNameForVolumeMountPointW(ToWide(root).c_str(), buf, std::size(buf))) {
      return winsys::LastError();
    }
    return FromWide(buf);
  }

  Result<std::string> WindowsDirectory() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetWindowsDirectoryW(buf, std::size(buf));
    // On success n leaves out the closing zero; a value of the buffer's size or more means the
    // path did not fit.
    if (n == 0 || n >= std::size(buf)) return winsys::LastError();
    return FromWide(std::wstring_view(buf, n));
  }

  Result<std::string> ProgramPath() override {
    // Long paths exist; grow until the name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return winsys::LastError();
      // A name that was cut off returns the full buffer size, so only a smaller n is a whole name.
      if (n < buf.size()) return FromWide(std::wstring_view(buf.data(), n));
      // Doubling from 260 passes 32768 at 33280, so the eighth try is the last.
      if (buf.size() >= 32768) return winsys::LastError();
      buf.resize(buf.size() * 2);
    }
  }

  uint32_t LogicalDrives() override { return GetLogicalDrives(); }

  bool Exists(std::string_view path) override {
    // The attributes of a link are its own: nothing is followed.
    return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  uint32_t FindFile(std::string_view path) override {
    // The folder's entry for the name, without the file being opened: asking
    // the file itself fails with a sharing violation for a page file in use.
    // A name without wildcards matches only itself, and the entry of a link
    // is the link's own.
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW(ToWide(path).c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return winsys::LastErrorCode();
    FindClose(find);
    return 0;
  }
};

}  // namespace

System& DefaultSystem() {
  static WinSystem sys;
  return sys;
}

}  // namespace bm::windisk
