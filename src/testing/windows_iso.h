#pragma once
// Windows installation media for tests: a WIM file that describes its images
// (header and XML description only, no file data) and an ISO 9660 image
// holding it, made by xorriso.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bm::testing {

// One image of a WIM as its XML description tells it.
struct WimImage {
  std::string name = "Windows 11 Pro";
  std::string editionId = "Professional";
  int arch = 9;  // 0 x86, 9 amd64, 12 arm64
  std::vector<std::string> languages = {"en-US"};
  std::string defaultLanguage = "en-US";
  int major = 10, minor = 0, build = 26100, spBuild = 1742;
};

// A WIM file whose images are numbered from 1 in the order given.
std::string WimFile(const std::vector<WimImage>& images);

enum class InstallImage { Wim, Esd, None };

struct WindowsISO {
  std::vector<WimImage> images = {WimImage{}};
  InstallImage install = InstallImage::Wim;  // sources\install.wim, .esd or none
  std::string label = "CCCOMA_X64FRE_EN-US_DV9";
  // The file is extended with zeros to this size when it is larger than the
  // ISO; the zeros lie outside the ISO's volume.
  int64_t size = 0;
};

// Writes the ISO to the host path file (Joliet names, so they keep their
// letter case). Linux only; throws std::runtime_error on failure.
void WriteWindowsISO(const std::filesystem::path& file, const WindowsISO& iso);

// The digest that Debian's sha256sum prints for a host file (Linux only).
std::string Sha256sum(const std::filesystem::path& file);

}  // namespace bm::testing
