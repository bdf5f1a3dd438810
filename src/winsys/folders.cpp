#include "winsys/folders.h"

#include <utility>

#include "winsys/file.h"
#include "winsys/private_files.h"
#include "winsys/secure_dir.h"

namespace bm::winsys {

namespace {

// Deletes the folder's entries, then the folder itself.
Error removeFolder(std::string_view path) {
  auto entries = ListFolder(path);
  if (!entries) return entries.error();
  Error first;
  auto keep = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const FolderEntry& e : *entries) {
    std::string entry = JoinPath(path, e.name);
    switch (e.kind) {
      case EntryKind::Folder: keep(removeFolder(entry)); break;
      case EntryKind::File: keep(RemoveFile(entry)); break;
      case EntryKind::Other: keep(securedir::removeLink(entry)); break;
    }
  }
  if (first) return first;  // the folder is not empty: its removal would only say so
  return folders::removeEmptyFolder(path);
}

}  // namespace

Error RemoveTree(std::string_view path) {
  auto kind = securedir::kindOf(path);
  if (!kind) return kind.error();
  switch (*kind) {
    case securedir::Kind::Missing: return {};
    case securedir::Kind::Link: return securedir::removeLink(path);
    case securedir::Kind::File: return RemoveFile(path);
    case securedir::Kind::Folder: return removeFolder(path);
  }
  return {};
}

}  // namespace bm::winsys
