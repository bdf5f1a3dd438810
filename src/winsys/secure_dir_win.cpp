#include "base/win/windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <utility>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "winsys/privilege.h"
#include "winsys/secure_dir.h"
#include "winsys/syserror.h"

namespace bm::winsys::securedir {

namespace {

// Owner the Administrators; only SYSTEM and the Administrators, with full
// access passed on to every file and folder below, and nothing inherited
// from above.
constexpr wchar_t kFolderRules[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// No entries of its own: what lies below keeps only what it inherits.
constexpr wchar_t kBelowRules[] = L"D:";

// A security descriptor made from SDDL, freed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd_) LocalFree(sd_);
  }

  Error Parse(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr))
      return LastError();
    return {};
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  Result<PSID> Owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd_, &owner, &defaulted)) return LastError();
    return owner;
  }
  Result<PACL> Dacl() const {
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted)) return LastError();
    if (!present || !dacl) return SystemError(ERROR_OBJECT_NOT_FOUND);
    return dacl;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

HANDLE handleOf(const Entry& e) { return reinterpret_cast<HANDLE>(e.handle()); }

// On the open entry, so that it is the one that was checked.
Error setSecurity(const Entry& entry, SECURITY_INFORMATION what, PSID owner, PACL dacl) {
  DWORD rc = SetSecurityInfo(handleOf(entry), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? Error{} : SystemError(rc);
}

class WindowsAccess final : public Access {
 public:
  Error Make() {
    if (auto err = folder_.Parse(kFolderRules)) return err;
    auto owner = folder_.Owner();
    if (!owner) return owner.error();
    auto dacl = folder_.Dacl();
    if (!dacl) return dacl.error();
    owner_ = *owner;
    folderDacl_ = *dacl;
    // Taking ownership of files that others own needs these; without them
    // the calls below report what is refused.
    EnablePrivilegeQuietly("SeRestorePrivilege");
    EnablePrivilegeQuietly("SeTakeOwnershipPrivilege");
    if (auto err = below_.Parse(kBelowRules)) return err;
    auto empty = below_.Dacl();
    if (!empty) return empty.error();
    belowDacl_ = *empty;
    return {};
  }

  // SetKernelObjectSecurity, unlike SetSecurityInfo, changes the folder's
  // own descriptor and nothing below it, leaving inheritance unapplied: which
  // is why Microsoft points file systems to SetSecurityInfo, and why
  // protectFolder and inheritOnly follow on every folder once the links are
  // gone.
  Error lockFolder(const Entry& folder) override {
    if (!SetKernelObjectSecurity(handleOf(folder),
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 folder_.get()))
      return LastPathError("lock", folder.path());
    return {};
  }
  Error protectFolder(const Entry& folder) override {
    return setSecurity(folder,
                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                           PROTECTED_DACL_SECURITY_INFORMATION,
                       owner_, folderDacl_);
  }
  Error inheritOnly(const Entry& entry) override {
    return setSecurity(entry,
                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                           UNPROTECTED_DACL_SECURITY_INFORMATION,
                       owner_, belowDacl_);
  }

 private:
  Descriptor folder_, below_;
  PSID owner_ = nullptr;
  PACL folderDacl_ = nullptr, belowDacl_ = nullptr;
};

// Symbolic links, junctions and mount points all carry the reparse attribute.
Kind kindFrom(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  return attrs & FILE_ATTRIBUTE_DIRECTORY ? Kind::Folder : Kind::File;
}

// A file's other names (hard links) share its access list.
Kind kindFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  Kind kind = kindFrom(info.dwFileAttributes);
  return kind == Kind::File && info.nNumberOfLinks > 1 ? Kind::Link : kind;
}

class Search {
 public:
  explicit Search(HANDLE h) : h_(h) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

const char kSeparator = '\\';

void Entry::Close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

Result<Kind> kindOf(std::string_view path) {
  std::wstring wide = ToWide(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = LastErrorCode();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Kind::Missing;
    return PathError("stat", path, code);
  }
  return kindFrom(attrs);
}

Result<Entry> openPath(std::string_view path) {
  std::wstring wide = ToWide(path);
  // The entry itself, not what a link points to, with what changing its owner
  // and access list takes, and the attributes GetFileInformationByHandle
  // reads (the link count among them). Others may read and write it
  // meanwhile, but not move or delete it: a folder that stays where it is
  // keeps every path below it inside the data folder.
  HANDLE h =
      CreateFileW(wide.c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = LastErrorCode();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return Entry(std::string(path), -1, Kind::Missing);
    return PathError("open", path, code);
  }
  win::Handle opened(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return LastPathError("stat", path);
  return Entry(std::string(path), reinterpret_cast<intptr_t>(opened.release()), kindFrom(info));
}

Result<Entry> openEntry(const Entry& folder, std::string_view name) {
  return openPath(childPath(folder.path(), name));
}

Result<std::vector<std::string>> entryNames(const Entry& folder) {
  std::wstring pattern = ToWide(folder.path()) + L"\\*";
  WIN32_FIND_DATAW data;
  Search search(
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  std::vector<std::string> names;
  if (search.get() == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry and may be empty.
    DWORD code = LastErrorCode();
    if (code == ERROR_FILE_NOT_FOUND) return names;
    return PathError("open", folder.path(), code);
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") names.push_back(FromWide(name));
  } while (FindNextFileW(search.get(), &data));
  if (DWORD code = LastErrorCode(); code != ERROR_NO_MORE_FILES)
    return PathError("readdir", folder.path(), code);
  return names;
}

Error removeLink(const Entry& folder, std::string_view name) {
  std::string path = childPath(folder.path(), name);
  std::wstring wide = ToWide(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  // A link to a folder is removed as a folder: that deletes the link alone.
  BOOL ok = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)
                ? RemoveDirectoryW(wide.c_str())
                : DeleteFileW(wide.c_str());
  if (ok) return {};
  return LastPathError("remove", path);
}

Result<std::unique_ptr<Access>> newAccess() {
  auto access = std::make_unique<WindowsAccess>();
  if (auto err = access->Make()) return err;
  return std::unique_ptr<Access>(std::move(access));
}

}  // namespace bm::winsys::securedir
