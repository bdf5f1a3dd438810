#include "winsys/secure_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "winsys/file.h"

namespace bm::winsys {

using securedir::Kind;

namespace {

std::string child(std::string_view folder, std::string_view name) {
  return fmt::format("{}{}{}", folder, securedir::kSeparator, name);
}

// Everything below folder, each folder's entries in lexical order, each
// folder before what it holds; links are deleted, not followed.
Error secureBelow(securedir::Access& access, const std::string& folder) {
  auto names = securedir::entryNames(folder);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    std::string path = child(folder, name);
    auto kind = securedir::kindOf(path);
    if (!kind) return kind.error();
    switch (*kind) {
      case Kind::Missing:  // gone since the listing
        break;
      case Kind::Link:
        if (auto err = securedir::removeLink(path)) return err;
        break;
      case Kind::Folder:
        if (auto err = access.inheritOnly(path)) return err;
        if (auto err = secureBelow(access, path)) return err;
        break;
      case Kind::File:
        if (auto err = access.inheritOnly(path)) return err;
        break;
    }
  }
  return {};
}

}  // namespace

Error SecureDir(std::string_view folder, Clock& clock) {
  std::string dir(folder);
  // A link would let whoever made it choose where the program's files go.
  if (auto kind = securedir::kindOf(dir); kind && *kind == Kind::Link) {
    std::string aside = fmt::format("{}.link-{}", dir, clock.Now().Unix());
    if (auto err = RenameFile(dir, aside))
      return Wrapf(err, "{} is a link and cannot be moved aside: {}", dir, err);
  }
  std::string logs = child(dir, "logs");
  if (auto err = securedir::makeFolders(dir)) return err;
  if (auto err = securedir::makeFolders(logs)) return err;
  auto access = securedir::newAccess();
  if (!access) return access.error();
  if (auto err = (*access)->protectFolder(dir)) return err;
  if (auto err = secureBelow(**access, dir)) return err;
  // "logs" may have been a link that is gone now.
  return securedir::makeFolders(logs);
}

}  // namespace bm::winsys
