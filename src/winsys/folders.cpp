#include "winsys/folders.h"

#include <utility>

#include "winsys/file.h"
#include "winsys/private_files.h"
#include "winsys/secure_dir.h"

namespace bm::winsys {

namespace {

using securedir::Entry;
using securedir::Kind;

// Deletes what lies in the open folder. Each entry is opened through the
// folder and looked at itself, so a link is deleted and never descended
// into, even one put in place of a folder after the folder was listed. Goes
// on past a failure and returns the first one.
Error removeContents(const Entry& folder) {
  auto names = securedir::entryNames(folder);
  if (!names) return names.error();
  Error first;
  auto keep = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const std::string& name : *names) {
    auto entry = securedir::openEntry(folder, name);
    if (!entry) {
      keep(entry.error());
      continue;
    }
    const std::string path = entry->path();
    // Deleting by path after the entry is closed is safe: a delete never
    // follows a link, whatever has come to lie there.
    switch (entry->kind()) {
      case Kind::Missing: break;
      case Kind::Link:
        entry->Close();
        keep(securedir::removeLink(folder, name));
        break;
      case Kind::File:
        entry->Close();
        keep(RemoveFile(path));
        break;
      case Kind::Folder: {
        Error err = removeContents(*entry);
        entry->Close();
        // A folder that is not empty could only say so.
        keep(err ? err : folders::removeEmptyFolder(path));
        break;
      }
    }
  }
  return first;
}

}  // namespace

Error RemoveTree(std::string_view path) {
  auto top = securedir::openPath(path);
  if (!top) return top.error();
  switch (top->kind()) {
    case Kind::Missing: return {};
    case Kind::Link: {
      top->Close();
      // A link is deleted as an entry of its folder, itself and not its target.
      std::string dir = DirOf(path);
      std::string_view name = path.substr(dir.size());
      while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.remove_prefix(1);
      auto parent = securedir::openPath(dir.empty() ? "." : dir);
      if (!parent) return parent.error();
      return securedir::removeLink(*parent, name);
    }
    case Kind::File: top->Close(); return RemoveFile(path);
    case Kind::Folder: {
      Error err = removeContents(*top);
      top->Close();
      return err ? err : folders::removeEmptyFolder(path);
    }
  }
  return {};
}

}  // namespace bm::winsys
