#include "usbstick/stick.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>

#include "base/crypto.h"
#include "base/text.h"
#include "usbstick/size_text.h"

namespace bm::usbstick {

namespace {

constexpr int64_t kLargestStick = int64_t{256} << 30;

std::string volumeText(const Volume& v) {
  std::string text = fmt::format("{}", fmt::join(v.Paths, " "));
  // Without paths the text starts with the joining blank, which the trim removes: " Data" becomes
  // "Data".
  if (!v.Label.empty()) text = std::string(TrimSpace(text + " " + v.Label));
  if (text.empty()) text = v.FileSystem;
  if (text.empty()) text = "a volume";
  return text;
}

}  // namespace

Error Check(int64_t need, const Disk& d) {
  if (d.System) return Error::New("Windows runs from this disk");
  if (d.Bus != "USB")
    return Errorf("not a USB disk ({})", d.Bus.empty() ? "unknown connection" : d.Bus);
  if (d.Size < 1) return Error::New("no medium in the drive");
  if (d.Size > kLargestStick)
    return Errorf("larger than {} GB: probably not a USB stick", kLargestStick >> 30);
  if (need > 0 && d.Size < need) return Errorf("too small: {} is needed", Human(need));
  if (d.SectorSize != 512 && d.SectorSize != 4096) return Errorf("unusual sector size {}", d.SectorSize);
  return {};
}

std::string Fingerprint(const Disk& d) {
  // Field order, separators and the size in bytes all enter the hash, so changing one renames
  // known sticks.
  std::string text =
      fmt::format("{}{}{}{}{}{}{}", d.Bus, '\0', d.Model, '\0', d.Serial, '\0', d.Size);
  crypto::Digest sum = crypto::Sha256::Of(text);
  return crypto::Hex(std::span(sum).first(8));
}

std::string Describe(const Disk& d) {
  std::string out = fmt::format("{}, {}", d.Model.empty() ? "USB disk" : d.Model, Human(d.Size));
  if (d.Volumes.empty()) return out;
  std::vector<std::string> parts;
  for (const Volume& v : d.Volumes) parts.push_back(volumeText(v));
  return fmt::format("{} ({})", out, fmt::join(parts, ", "));
}

}  // namespace bm::usbstick
