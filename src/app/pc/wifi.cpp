#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/paths.h"
#include "app/pc/facts.h"
#include "app/program_log.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/winpath.h"
#include "base/xml.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/process.h"

namespace bm::app {
namespace {

// Deletes the export folder, with the network keys in it, on every way out;
// a key that stays behind is logged.
struct folderRemover {
  std::string path;
  ~folderRemover() {
    if (Error err = winsys::RemoveTree(path))
      programLog().Printf("wifi: deleting the exported profiles {}: {}", path, err);
  }
};

// A new folder "wlan-<random>" in the data folder.
Result<std::string> makeExportFolder() {
  std::array<uint8_t, 8> random{};
  if (Error err = crypto::RandomBytes(random)) return err;
  std::string name = "wlan-";
  for (uint8_t b : random) name += fmt::format("{:02x}", b);
  std::string path = winpath::Join(dataDir(), name);
  if (Error err = winsys::MakeFolder(path)) return err;
  return path;
}

// The exported profiles, "*.xml" as Windows matches it (any letter case), in
// lexical order.
std::vector<std::string> profileFiles(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = winsys::ListFolder(folder);
  if (!entries) return names;  // no profiles to read: the caller says none was found
  for (const winsys::FolderEntry& e : *entries) {
    std::string_view n = e.name;
    if (e.kind == winsys::EntryKind::File && n.size() >= 4 &&
        EqualFold(n.substr(n.size() - 4), ".xml"))
      names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

winsys::RunResult netsh(const Context& ctx, std::vector<std::string> args) {
  return winsys::Run(ctx, winsys::HiddenCmd({.program = winsys::System32("netsh.exe"),
                                             .args = std::move(args),
                                             .extra_env = std::nullopt,
                                             .hidden = false}));
}

}  // namespace

std::string connectedSSID(std::string_view output) {
  for (size_t start = 0; start < output.size();) {
    size_t end = std::min(output.find('\n', start), output.size());
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && TrimSpace(line.substr(0, colon)) == "SSID")
      return std::string(TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

std::string profileSSID(std::string_view document) {
  auto root = xml::Parse(document);
  if (!root) return "";
  for (const xml::Element* config : root->ChildrenNamed("SSIDConfig"))
    for (const xml::Element* ssid : config->ChildrenNamed("SSID"))
      for (const xml::Element* name : ssid->ChildrenNamed("name")) return name->Text;
  return "";
}

WifiResult currentWifi(const Context& ctx) {
  winsys::RunResult shown = netsh(ctx, {"wlan", "show", "interfaces"});
  if (shown.error) return {};  // no wireless service or no interface
  std::string ssid = connectedSSID(shown.out);
  if (ssid.empty()) return {};

  WifiResult r;
  r.wifi = uploadapi::BMWifi{.SSID = ssid, .HasProfile = false};
  auto folder = makeExportFolder();
  if (!folder) {
    r.error = folder.error();
    return r;
  }
  folderRemover remover{*folder};
  winsys::RunResult exported =
      netsh(ctx, {"wlan", "export", "profile", "key=clear", "folder=" + *folder});
  if (exported.error) {
    r.error = Wrapf(exported.error, "exporting the profile: {}: {}", exported.error,
                    TrimSpace(exported.out + exported.err));
    return r;
  }
  for (const std::string& name : profileFiles(*folder)) {
    auto text = winsys::ReadWholeFile(winpath::Join(*folder, name));
    if (!text || profileSSID(*text) != ssid) continue;
    r.wifi->HasProfile = true;
    r.profile = std::move(*text);
    return r;
  }
  r.error = Errorf("no saved profile for {}", Quote(ssid));
  return r;
}

}  // namespace bm::app
