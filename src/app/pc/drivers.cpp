#include "app/pc/drivers.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "inventory/inf.h"
#include "winsys/driver_store.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/private_files.h"
#include "winsys/process.h"

namespace bm::app {

namespace {

// Windows compares file names without regard to case, and so does its
// pattern "oem*.inf".
bool publishedName(std::string_view name) {
  std::string lower = ToLower(name);
  return lower.size() >= 7 && lower.starts_with("oem") && lower.ends_with(".inf");
}

// The file names matching oem*.inf in folder, in lexical order; none when
// the folder cannot be listed.
std::vector<std::string> publishedINFs(const std::string& folder) {
  auto entries = winsys::ListFolder(folder);
  if (!entries) return {};
  std::vector<std::string> names;
  for (winsys::FolderEntry& e : *entries)
    if (publishedName(e.name)) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<stickDriver> stickDrivers() {
  std::string windows = winsys::WindowsFolder();
  if (windows.empty()) return {};
  std::vector<stickDriver> drivers;
  for (const std::string& file : publishedINFs(winpath::Join(windows, "INF"))) {
    auto stored = winsys::DriverStoreINF(file);
    if (!stored) continue;
    auto bytes = winsys::ReadWholeFile(*stored);
    if (!bytes) continue;
    inventory::INFSummary inf = inventory::ParseINF(*bytes);
    std::string cls = ToLower(inf.Class);
    if (cls == "printer" || cls == "printqueue") continue;
    std::string name = ToLower(file);
    name.resize(name.size() - 4);  // ".inf"
    drivers.push_back(stickDriver{winsys::DirOf(*stored), std::move(name),
                                  std::string(TrimSpace(inf.Class + ": " + inf.Provider))});
  }
  std::sort(drivers.begin(), drivers.end(),
            [](const stickDriver& a, const stickDriver& b) { return a.label < b.label; });
  return drivers;
}

}  // namespace bm::app
