#include "app/stick/iso_copies.h"

#include "app/paths.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "base/text.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/private_files.h"
#include "winsys/syserror.h"

namespace bm::app {

std::vector<std::string> privateCopies(const std::string& dir) {
  std::vector<std::string> paths;
  auto entries = winsys::ListFolder(dir);
  if (!entries) return paths;  // nothing to clear, or nothing we could clear
  for (const winsys::FolderEntry& e : *entries) {
    // Windows matches names without regard to case.
    std::string name = ToLower(e.name);
    if (e.kind != winsys::EntryKind::Folder && name.starts_with("stick") && name.ends_with(".iso"))
      paths.push_back(winsys::JoinPath(dir, e.name));
  }
  return paths;
}

void removeLeftoverCopies() {
  for (const std::string& path : privateCopies(dataDir())) {
    // A copy that is not attached cannot be detached: that failure counts
    // only when the copy then cannot go either.
    Error detached = detachISO(path);
    Error removed = winsys::RemoveFile(path);
    if (removed.Is(winsys::ErrNotFound)) continue;  // gone meanwhile
    if (!removed)
      programLog().Printf("stick: removed {}, a copy of a Windows download left behind", path);
    else if (detached)
      programLog().Printf("stick: removing {}: {} (detaching it: {})", path, removed, detached);
    else
      programLog().Printf("stick: removing {}: {}", path, removed);
  }
}

}  // namespace bm::app
