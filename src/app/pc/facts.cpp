#include "app/pc/facts.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>

#include "app/pc/drivers.h"
#include "app/pc/facts_script.h"
#include "app/pc/isos.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/api_paths.h"
#include "windisk/windisk.h"
#include "winsys/folders.h"
#include "winsys/powershell.h"
#include "winsys/smbios.h"

namespace bm::app {
namespace {

using uploadapi::BMDisk;
using uploadapi::BMFacts;

constexpr auto kScriptTime = std::chrono::seconds(180);

// A stored record is never changed: readers copy it under the lock.
std::mutex facts_mu;
std::shared_ptr<const BMFacts> last_facts;

std::mutex wifi_mu;
std::string wifi_xml;

void setWifiXML(std::string xml) {
  std::lock_guard lock(wifi_mu);
  wifi_xml = std::move(xml);
}

}  // namespace

Result<BMFacts> factsFromReply(std::string_view output) {
  std::string line = winsys::ReplyLine(output, {"JSON "});
  if (line.empty()) return Errorf("no reply reading the PC: {}", TrimSpace(output));
  auto facts = json::Parse<BMFacts>(std::string_view(line).substr(5));
  if (!facts) return Wrapf(facts.error(), "reading the PC: {}", facts.error());
  facts->Arch = "amd64";
  if (facts->Build > 21999) {
    if (size_t at = facts->ProductName.find("Windows 10"); at != std::string::npos)
      facts->ProductName.replace(at, 10, "Windows 11");
  }
  return facts;
}

Result<BMDisk> systemDisk() {
  auto windows = windisk::DefaultSystem().WindowsDirectory();
  if (!windows) return windows.error();
  auto volume = windisk::VolumeGUIDPath(*windows);
  if (!volume) return volume.error();
  auto extents = windisk::VolumeDiskExtents(*volume);
  if (!extents) return extents.error();
  if (extents->size() != 1) return Errorf("Windows' volume spans {} disks", extents->size());
  int number = extents->front().Disk;
  auto probed = windisk::Probe(number);
  if (!probed) return probed.error();
  const usbstick::Disk& d = probed->Disk;
  BMDisk disk{.Model = d.Model,
              .Serial = std::string(TrimSpace(d.Serial)),
              .Size = d.Size,
              .Bus = d.Bus,
              .Used = 0};
  for (const windisk::Volume& v : windisk::VolumesTouching(number).Volumes) {
    auto space = winsys::SpaceOf(v.GUIDPath);
    if (space && space->total >= space->free) disk.Used += space->total - space->free;
  }
  return disk;
}

Result<BMFacts> readFacts(const Context& ctx) {
  winsys::ScriptResult run;
  {
    auto [script_ctx, cancel] = WithTimeout(ctx, kScriptTime);
    run = winsys::PowerShell(script_ctx,
                             std::string(winsys::kScriptStart) + std::string(kFactsScript));
    cancel();
  }
  if (run.error) return run.error;
  auto facts = factsFromReply(run.output);
  if (!facts) return facts.error();
  if (Error err = ctx.Err()) return err;

  if (auto disk = systemDisk()) {
    facts->Disk = *disk;
  } else {
    facts->Warnings.push_back("the system disk: " + disk.error().text());
  }
  winsys::SysInfo machine = winsys::SMBIOSSystem();
  facts->Machine = {.UUID = machine.UUID, .Serial = std::string(TrimSpace(machine.Serial))};

  WifiResult wifi = currentWifi(ctx);
  // A cancelled export says nothing about the profile.
  if (Error err = ctx.Err()) return err;
  facts->Wifi = wifi.wifi;
  if (wifi.error) facts->Warnings.push_back("Wi-Fi: " + wifi.error.text());
  setWifiXML(std::move(wifi.profile));

  for (const stickDriver& d : stickDrivers()) facts->Drivers.push_back(d.label);
  return facts;
}

Result<std::string> sendFacts(const Context& ctx, const cloud::Client& client,
                              const std::function<void(const std::string&)>& progress) {
  progress("Looking at this PC");
  auto facts = readFacts(ctx);
  if (!facts) return facts.error();
  auto stored = std::make_shared<const BMFacts>(std::move(*facts));
  {
    std::lock_guard lock(facts_mu);
    last_facts = stored;
  }
  BMFacts report = *stored;
  std::tie(report.ISOs, report.Checking) = currentISOs();
  if (Error err = postFacts(ctx, client, report)) return err;
  return fmt::format("{}, {} drivers", stored->ProductName, stored->Drivers.size());
}

Error postFacts(const Context& ctx, const cloud::Client& client, const BMFacts& facts) {
  return client.callAuth(ctx, "POST", cloud::kFactsPath, client.deviceAuth(), &facts,
                         cloud::kNoReply);
}

std::optional<BMFacts> lastFacts() {
  std::shared_ptr<const BMFacts> facts;
  {
    std::lock_guard lock(facts_mu);
    facts = last_facts;
  }
  if (!facts) return std::nullopt;
  return *facts;
}

std::string wifiProfile() {
  std::lock_guard lock(wifi_mu);
  return wifi_xml;
}

}  // namespace bm::app
