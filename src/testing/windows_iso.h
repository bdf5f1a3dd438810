#pragma once
// Windows installation media for tests: real WIM files made by Debian's
// wimlib-imagex from a generated Windows-like folder tree, with the edition
// facts in their XML description, and an ISO 9660 image holding them with the
// rest of a Windows ISO's layout, made by xorriso.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// A WIM file of header and XML description only, no file data, whose images
// are numbered from 1 in the order given: for readers of the description
// alone.
std::string WimFile(const std::vector<WimImage>& images);

enum class InstallImage { Wim, Esd, None };

// The install image's size: some tens of MB of compressed file data; about
// 2.8 GiB uncompressed (two files of about 1.4 GiB, mostly zeros), which a
// stick's FAT32 holds whole; or more than 4 GiB uncompressed (three such
// files), which FAT32 cannot hold whole.
enum class InstallSize { Standard, Medium, Large };

struct WindowsISO {
  // Image names are unique within a WIM, as wimlib and DISM keep them: a name
  // already taken gets " (N)" added, N being the image's index.
  std::vector<WimImage> images = {WimImage{}};
  InstallImage install = InstallImage::Wim;  // sources\install.wim, .esd or none
  InstallSize installSize = InstallSize::Standard;
  std::string label = "CCCOMA_X64FRE_EN-US_DV9";
  // The file is extended with zeros to this size when it is larger than the
  // ISO; the zeros lie outside the ISO's volume.
  int64_t size = 0;
};

// The files of a Windows ISO, below the ISO's root.
inline constexpr std::string_view kIsoBootLoader = "efi/boot/bootx64.efi";

// Writes the ISO to the host path file: setup.exe, efi\boot\bootx64.efi,
// boot\ (bcd, boot.sdi, ...), sources\boot.wim (Windows PE's image) and the
// install image. Its WIMs are real ones that wimlib-imagex reads; each kind is
// made once per process. Linux only; throws std::runtime_error on failure.
void WriteWindowsISO(const std::filesystem::path& file, const WindowsISO& iso);

// Writes an ISO 9660 image of the host folder tree to file with xorriso:
// Joliet names (so they keep their letter case), level 3 (a file of 4 GiB or
// more is recorded in several extents), its runs of zeros left as holes of
// the host file. Linux only; throws std::runtime_error on failure.
void WriteISO(const std::filesystem::path& file, const std::filesystem::path& tree,
              const std::string& label);

// The digest that Debian's sha256sum prints for a host file (Linux only).
std::string Sha256sum(const std::filesystem::path& file);

}  // namespace bm::testing
