#include "winsys/secure_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "winsys/file.h"
#include "winsys/private_files.h"

namespace bm::winsys {

using securedir::Kind;

namespace {

// The two walks below the folder: the sweep, which deletes the links and
// locks each folder before it is listed, with a call that passes nothing on
// to what the folder holds; then the securing, which sets every entry's
// access list.
enum class Walk { kSweep, kSecure };

// Everything below folder, each folder's entries in lexical order, each
// folder before what it holds; links are deleted, not followed, and nothing
// is reached other than through the folder's own handle.
Error walkBelow(securedir::Access& access, Walk walk, const securedir::Entry& folder,
                const std::function<void(std::string_view)>& checked) {
  auto names = securedir::entryNames(folder);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto entry = securedir::openEntry(folder, name);
    if (!entry) return entry.error();
    switch (entry->kind()) {
      case Kind::Missing:  // gone since the listing
        break;
      case Kind::Link:
        // Windows deletes nothing that is open without shared deleting.
        entry->Close();
        if (auto err = securedir::removeLink(folder, name)) return err;
        break;
      case Kind::Folder:
        if (walk == Walk::kSweep) {
          // Locked before it is listed, so that nobody else adds to it
          // between the sweep and the access lists.
          if (auto err = access.lockFolder(*entry)) return err;
        } else {
          checked(entry->path());
          if (auto err = access.inheritOnly(*entry)) return err;
        }
        if (auto err = walkBelow(access, walk, *entry, checked)) return err;
        break;
      case Kind::File:
        if (walk == Walk::kSweep) break;
        checked(entry->path());
        if (auto err = access.inheritOnly(*entry)) return err;
        break;
    }
  }
  return {};
}

}  // namespace

Error securedir::makeFolders(std::string_view path) {
  auto kind = kindOf(path);
  if (kind && (*kind == Kind::Folder || *kind == Kind::Link)) return {};
  return MakePrivateDirs(path);
}

std::string securedir::childPath(std::string_view folder, std::string_view name) {
  return fmt::format("{}{}{}", folder, kSeparator, name);
}

securedir::Entry::Entry(Entry&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      kind_(other.kind_) {}

Error SecureDir(std::string_view folder, Clock& clock) {
  return securedir::secureDirWatched(folder, clock, [](std::string_view) {});
}

Error securedir::secureDirWatched(std::string_view folder, Clock& clock,
                                  const std::function<void(std::string_view)>& checked) {
  std::string dir(folder);
  // A link would let whoever made it choose where the program's files go.
  if (auto kind = securedir::kindOf(dir); kind && *kind == Kind::Link) {
    std::string aside = fmt::format("{}.link-{}", dir, clock.Now().Unix());
    if (auto err = RenameFile(dir, aside))
      return Wrapf(err, "{} is a link and cannot be moved aside: {}", dir, err);
  }
  std::string logs = securedir::childPath(dir, "logs");
  if (auto err = securedir::makeFolders(dir)) return err;
  if (auto err = securedir::makeFolders(logs)) return err;
  auto access = securedir::newAccess();
  if (!access) return access.error();
  // Opened after the privileges are on: they may be what lets it open.
  auto top = securedir::openPath(dir);
  if (!top) return top.error();
  // Only when a link was put there since the checks above.
  if (top->kind() == Kind::Link) return Errorf("{} is a link", dir);
  if (top->kind() != Kind::Folder) return Errorf("{} is not a folder", dir);
  // Setting an access list passes it on to everything below, a hard link's
  // file elsewhere included: every link goes first, with each folder locked
  // by a call that passes nothing on, so that none can come back meanwhile.
  if (auto err = (*access)->lockFolder(*top)) return err;
  if (auto err = walkBelow(**access, Walk::kSweep, *top, checked)) return err;
  checked(top->path());
  if (auto err = (*access)->protectFolder(*top)) return err;
  if (auto err = walkBelow(**access, Walk::kSecure, *top, checked)) return err;
  top->Close();
  // "logs" may have been a link that is gone now.
  return securedir::makeFolders(logs);
}

}  // namespace bm::winsys
