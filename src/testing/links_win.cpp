/*
 * Makes and inspects links through the Win32 API. Folder links are junctions, built by writing a
 * reparse record onto a new empty directory; file links are symbolic links. Both makers check the
 * reparse attribute afterwards instead of relying on the call's success alone, and the same check
 * answers whether a path is a link.
 */
#include "base/win/windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "base/utf16.h"
#include "testing/links.h"
#include "winsys/syserror.h"

namespace bm::testing {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kMountPointTag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// The reparse record of a junction (mingw's headers do not declare it).
struct JunctionData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset, substituteLength, printOffset, printLength;
  wchar_t paths[1];
};

// Reads the attributes of the path itself, not of its target; a path that cannot be read counts as
// no link.
bool hasReparseAttribute(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::string LinkFolder(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return winsys::LastError().text();
  // Backup semantics are needed to open a directory at all.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winsys::LastError().text();
  // A junction stores its target as an absolute NT path, hence the prefix; the print name is the
  // plain form.
  std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  size_t sub = substitute.size() * sizeof(wchar_t), pr = print.size() * sizeof(wchar_t);
  // Zero filled, which supplies both terminators and a substituteOffset of 0. For C:\a the names
  // take 16 and 8 bytes, so the buffer is 16 + 16 + 8 + 4 = 44 bytes and printOffset is 18.
  std::vector<char> buf(offsetof(JunctionData, paths) + sub + pr + 2 * sizeof(wchar_t), 0);
  auto* data = reinterpret_cast<JunctionData*>(buf.data());
  data->tag = kMountPointTag;
  // The length leaves out the 8 bytes of tag, dataLength and reserved: 44 gives 36.
  data->dataLength = static_cast<WORD>(buf.size() - 8);
  data->substituteLength = static_cast<WORD>(sub);
  data->printOffset = static_cast<WORD>(sub + sizeof(wchar_t));
  data->printLength = static_cast<WORD>(pr);
  std::memcpy(data->paths, substitute.data(), sub);
  std::memcpy(reinterpret_cast<char*>(data->paths) + sub + sizeof(wchar_t), print.data(), pr);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &got, nullptr);
  // Read before CloseHandle, which may change the last error.
  std::string why = ok ? "" : winsys::LastError().text();
  // Must come before RemoveDirectoryW: the handle shares nothing, so the directory could not be
  // removed while it is open.
  CloseHandle(h);
  if (why.empty() && !hasReparseAttribute(link)) why = "the junction was not made";
  if (!why.empty()) RemoveDirectoryW(link.c_str());
  return why;
}

std::string LinkFile(const fs::path& link, const fs::path& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged))
    return winsys::LastError().text();
  if (!hasReparseAttribute(link)) return "the symbolic link was not made";
  return "";
}

bool IsLink(const fs::path& path) { return hasReparseAttribute(path); }

fs::path LinkTarget(const fs::path& path) {
  // Opened without the reparse point flag, so the system follows the link and the handle is the
  // target's; access 0 is enough to ask for its name.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFinalPathNameByHandleW(h, buf, std::size(buf), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  // When the buffer is too small the call returns the size it needs, so such a value means no
  // usable text.
  if (n == 0 || n >= std::size(buf)) return {};
  std::wstring_view text(buf, n);
  // Turns \\?\C:\a into C:\a.
  if (text.starts_with(L"\\\\?\\")) text.remove_prefix(4);
  return fs::path(text);
}

std::string AccessOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::wstring wide = path.wstring();
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "unreadable";
  wchar_t* sddl = nullptr;
  std::string text = "unconvertible";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kWhat, &sddl,
                                                           nullptr)) {
    text = FromWide(sddl);
    LocalFree(sddl);
  }
  // The system allocated both the descriptor and the string, so each is released with LocalFree.
  LocalFree(sd);
  return text;
}

bool OnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace bm::testing
