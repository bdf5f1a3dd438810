#include "testing/windows_iso.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

#include "base/context.h"
#include "base/endian.h"
#include "base/text.h"
#include "base/utf16.h"
#include "base/xml.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::testing {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderSize = 208;
constexpr size_t kXmlHeader = 0x48;  // the XML resource's header within the WIM header
constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024;

// Text fields are escaped because a name with & or < would break the XML; the numbers go in as
// they are.
std::string imageXml(int index, const WimImage& image) {
  std::string languages;
  for (const auto& l : image.languages) languages += "<LANGUAGE>" + xml::Escape(l) + "</LANGUAGE>";
  return fmt::format(
      "<IMAGE INDEX=\"{}\"><DIRCOUNT>1</DIRCOUNT><FILECOUNT>0</FILECOUNT>"
      "<WINDOWS><ARCH>{}</ARCH><PRODUCTNAME>Windows</PRODUCTNAME>"
      "<EDITIONID>{}</EDITIONID><INSTALLATIONTYPE>Client</INSTALLATIONTYPE>"
      "<LANGUAGES>{}<DEFAULT>{}</DEFAULT></LANGUAGES>"
      "<VERSION><MAJOR>{}</MAJOR><MINOR>{}</MINOR><BUILD>{}</BUILD><SPBUILD>{}</SPBUILD>"
      "<SPLEVEL>0</SPLEVEL></VERSION></WINDOWS>"
      "<NAME>{}</NAME><DESCRIPTION>{}</DESCRIPTION></IMAGE>",
      index, image.arch, xml::Escape(image.editionId), languages,
      xml::Escape(image.defaultLanguage), image.major, image.minor, image.build, image.spBuild,
      xml::Escape(image.name), xml::Escape(image.name));
}

}  // namespace

std::string WimFile(const std::vector<WimImage>& images) {
  std::string xml = "<WIM><TOTALBYTES>0</TOTALBYTES>";
  for (size_t i = 0; i < images.size(); i++) xml += imageXml(static_cast<int>(i + 1), images[i]);
  xml += "</WIM>";
  std::string resource = "\xFF\xFE" + ToUTF16LE(xml);  // UTF-16LE with its byte-order mark

  std::string header(kHeaderSize, '\0');
  header.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  le::Store<uint32_t>(header, 8, kHeaderSize);
  le::Store<uint32_t>(header, 12, 0x10D00);  // the format version
  le::Store<uint16_t>(header, 40, 1);        // part 1 of 1
  le::Store<uint16_t>(header, 42, 1);
  le::Store<uint32_t>(header, 44, static_cast<uint32_t>(images.size()));
  // The stored size takes 7 bytes; the eighth holds the resource's flags, none here.
  le::Store<uint64_t>(header, kXmlHeader, resource.size());
  le::Store<uint64_t>(header, kXmlHeader + 8, kHeaderSize);
  le::Store<uint64_t>(header, kXmlHeader + 16, resource.size());
  return header + resource;
}

#ifdef _WIN32

void WriteWindowsISO(const fs::path&, const WindowsISO&) {
  throw std::runtime_error("xorriso runs on Linux only");
}

void WriteISO(const fs::path&, const fs::path&, const std::string&) {
  throw std::runtime_error("xorriso runs on Linux only");
}

#else

namespace {

// A file of the generated trees: its path below the tree's root and its size.
// Files of the large install image hold 1 MiB of data, then zeros.
struct TreeFile {
  std::string_view path;
  int64_t size;
};

constexpr TreeFile kIsoFiles[] = {
    {"setup.exe", 96 * kKiB},
    {"bootmgr", 400 * kKiB},
    {"bootmgr.efi", 1 * kMiB},
    {kIsoBootLoader, 1 * kMiB},
    {"efi/microsoft/boot/bcd", 16 * kKiB},
    {"efi/microsoft/boot/efisys.bin", 1 * kMiB},
    {"boot/bcd", 16 * kKiB},
    {"boot/boot.sdi", 3 * kMiB},
    {"boot/bootfix.bin", 1 * kKiB},
    {"boot/etfsboot.com", 4 * kKiB},
    {"sources/setup.exe", 300 * kKiB},
};

// Windows PE, which starts Setup.
constexpr TreeFile kBootFiles[] = {
    {"Windows/System32/winload.efi", 1600 * kKiB},
    {"Windows/System32/winpeshl.ini", 1 * kKiB},
    {"Windows/System32/drivers/usbstor.sys", 96 * kKiB},
    {"sources/setup.exe", 300 * kKiB},
    {"sources/setuphost.exe", 1200 * kKiB},
};

// About 30 MiB of Windows; wimlib reads some files of a captured tree for the
// edition facts (the registry hives, kernel32.dll), so those are left out and
// the facts come from the image's properties alone.
constexpr TreeFile kInstallFiles[] = {
    {"Windows/explorer.exe", 4 * kMiB},
    {"Windows/Fonts/segoeui.ttf", 1 * kMiB},
    {"Windows/INF/usbstor.inf", 64 * kKiB},
    {"Windows/System32/ntoskrnl.exe", 10 * kMiB},
    {"Windows/System32/shell32.dll", 7 * kMiB},
    {"Windows/System32/en-US/shell32.dll.mui", 128 * kKiB},
    {"Windows/System32/drivers/ntfs.sys", 3 * kMiB},
    {"Windows/System32/drivers/usbstor.sys", 96 * kKiB},
    {"Program Files/Windows Defender/MsMpEng.exe", 3 * kMiB},
    {"Users/Default/NTUSER.DAT", 512 * kKiB},
};

// Three files of different sizes (identical ones would be stored once), each
// far below the 3800 MB of a DISM split part, together above 4 GiB.
constexpr TreeFile kLargeFiles[] = {
    {"Windows/SoftwareDistribution/Download/windows11.0-kb5044284-x64.cab", 1400 * kMiB},
    {"Windows/SoftwareDistribution/Download/windows11.0-kb5043080-x64.cab", 1420 * kMiB},
    {"Windows/SoftwareDistribution/Download/windows11.0-kb5045934-x64.cab", 1440 * kMiB},
};

// Pseudo-random bytes from a fixed seed (splitmix64), three 4 KiB blocks in
// four; the fourth repeats a text, so that the data compresses somewhat.
std::string fileData(size_t size, uint64_t seed) {
  constexpr size_t kBlock = 4096;
  static const std::string text = [] {
    std::string t;
    while (t.size() < kBlock) t += "Windows system file; this block compresses well. ";
    return t.substr(0, kBlock);
  }();
  std::string out((size + 7) / 8 * 8, '\0');
  for (size_t at = 0; at < out.size(); at += 8) {
    if ((at / kBlock) % 4 == 3) {
      size_t n = std::min(kBlock - at % kBlock, out.size() - at);
      out.replace(at, n, text, at % kBlock, n);
      at += n - 8;
      continue;
    }
    uint64_t z = (seed += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, 8);
  }
  out.resize(size);
  return out;
}

uint64_t seedOf(std::string_view path) {
  uint64_t h = 0xCBF29CE484222325;  // FNV-1a
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3;
  return h;
}

void writeFiles(const fs::path& root, std::span<const TreeFile> files, int64_t data_limit) {
  for (const TreeFile& f : files) {
    fs::path target = root / f.path;
    fs::create_directories(target.parent_path());
    std::string bytes = fileData(static_cast<size_t>(std::min(f.size, data_limit)), seedOf(f.path));
    if (f.path.ends_with(".exe") || f.path.ends_with(".efi") || f.path.ends_with(".dll") ||
        f.path.ends_with(".sys"))
      bytes.replace(0, 2, "MZ");
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
      throw std::runtime_error("cannot write " + target.string());
    out.close();
    if (f.size > data_limit) fs::resize_file(target, static_cast<uintmax_t>(f.size));
  }
}

void run(const std::string& program, std::vector<std::string> args) {
  winsys::RunResult r = winsys::Run(Context::Background(),
                                    {.program = program, .args = std::move(args), .extra_env = {}});
  if (r.error)
    throw std::runtime_error(fmt::format("{}: {}: {}", fs::path(program).filename().string(),
                                         r.error.text(), TrimSpace(r.err + "\n" + r.out)));
}

// The wimlib-imagex arguments that give an image the facts of image.
std::vector<std::string> properties(const WimImage& image) {
  std::vector<std::string> p;
  auto set = [&](std::string_view name, std::string value) {
    p.push_back("--image-property");
    p.push_back(fmt::format("{}={}", name, value));
  };
  set("WINDOWS/ARCH", std::to_string(image.arch));
  set("WINDOWS/PRODUCTNAME", "Windows");
  set("WINDOWS/EDITIONID", image.editionId);
  set("WINDOWS/INSTALLATIONTYPE", "Client");
  for (size_t i = 0; i < image.languages.size(); i++)
    set(i == 0 ? "WINDOWS/LANGUAGES/LANGUAGE"
               : fmt::format("WINDOWS/LANGUAGES/LANGUAGE[{}]", i + 1),
        image.languages[i]);
  set("WINDOWS/LANGUAGES/DEFAULT", image.defaultLanguage);
  set("WINDOWS/VERSION/MAJOR", std::to_string(image.major));
  set("WINDOWS/VERSION/MINOR", std::to_string(image.minor));
  set("WINDOWS/VERSION/BUILD", std::to_string(image.build));
  set("WINDOWS/VERSION/SPBUILD", std::to_string(image.spBuild));
  set("WINDOWS/VERSION/SPLEVEL", "0");
  return p;
}

enum class WimKind { Boot, Wim, Esd };

// The generated trees and the WIMs made from them, for the life of the process.
class Made {
 public:
  fs::path Wim(WimKind kind, InstallSize size, const std::vector<WimImage>& images) {
    std::lock_guard lock(mu_);
    std::string key = fmt::format("{}{}", static_cast<int>(kind), static_cast<int>(size));
    for (size_t i = 0; i < images.size(); i++) key += imageXml(static_cast<int>(i + 1), images[i]);
    if (auto it = wims_.find(key); it != wims_.end()) return it->second;
    fs::path out = dir_ / fmt::format("{}.wim", wims_.size());
    make(out, treeFor(kind, size), kind, size, images);
    wims_[key] = out;
    return out;
  }

 private:
  // The tree a WIM of that kind and size is captured from: Windows PE's for
  // the boot image, else Windows, with two of the large files for a medium
  // one and all three for a large one.
  fs::path treeFor(WimKind kind, InstallSize size) {
    if (kind == WimKind::Boot) return tree("boot", kBootFiles, {});
    if (size == InstallSize::Medium)
      return tree("medium", kInstallFiles, std::span(kLargeFiles).first(2));
    if (size == InstallSize::Large) return tree("large", kInstallFiles, kLargeFiles);
    return tree("install", kInstallFiles, {});
  }

  // The folder name of the process's trees, written the first time: files
  // whole, the large ones with 1 MiB of data, then zeros.
  fs::path tree(const std::string& name, std::span<const TreeFile> files,
                std::span<const TreeFile> large) {
    fs::path root = dir_ / name;
    if (fs::exists(root)) return root;
    writeFiles(root, files, INT64_MAX);
    writeFiles(root, large, kMiB);
    return root;
  }

  static void make(const fs::path& out, const fs::path& tree, WimKind kind, InstallSize size,
                   const std::vector<WimImage>& images) {
    std::set<std::string> names;
    if (images.empty()) {
      // A WIM of no images: one captured, then deleted.
      run("/usr/bin/wimlib-imagex", {"capture", tree.string(), out.string(), "none"});
      run("/usr/bin/wimlib-imagex", {"delete", out.string(), "1"});
    }
    for (size_t i = 0; i < images.size(); i++) {
      std::string name = images[i].name;
      if (!names.insert(name).second) names.insert(name += fmt::format(" ({})", i + 1));
      std::vector<std::string> args = {i == 0 ? "capture" : "append", tree.string(), out.string(),
                                       name, images[i].name};
      if (i == 0 && kind == WimKind::Esd) {
        // An ESD is a WIM of solid resources; the fast compressor keeps it quick.
        args.insert(args.end(), {"--solid", "--solid-compress=XPRESS"});
      } else if (i == 0) {
        args.push_back(size == InstallSize::Standard ? "--compress=LZX" : "--compress=none");
      }
      if (kind == WimKind::Boot) args.push_back("--boot");
      for (std::string& p : properties(images[i])) args.push_back(std::move(p));
      run("/usr/bin/wimlib-imagex", std::move(args));
    }
  }

  std::mutex mu_;
  TempDir dir_;
  std::map<std::string, fs::path> wims_;
};

Made& made() {
  static Made m;
  return m;
}

}  // namespace

void WriteISO(const fs::path& file, const fs::path& tree, const std::string& label) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // cp makes the zeros holes as it writes, so a large ISO costs the host
  // little room and time.
  run("/bin/bash", {"-o", "pipefail", "-c",
                    "/usr/bin/xorriso -as mkisofs -quiet -iso-level 3 -J -V \"$1\" -o - \"$2\" | "
                    "/usr/bin/cp --sparse=always /dev/stdin \"$3\"",
                    "bash", label, tree.string(), file.string()});
  // As a download is: cp gives the file the pipe's owner-only mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

void WriteWindowsISO(const fs::path& file, const WindowsISO& iso) {
  TempDir tree;
  writeFiles(tree.path(), kIsoFiles, INT64_MAX);
  auto link = [&](const fs::path& wim, std::string_view name) {
    // A hard link when the host allows, so that a large image is not copied.
    std::error_code ec;
    fs::create_hard_link(wim, tree / name, ec);
    if (ec) fs::copy_file(wim, tree / name);
  };
  link(made().Wim(WimKind::Boot, InstallSize::Standard,
                  {WimImage{.name = "Microsoft Windows Setup (amd64)", .editionId = "WindowsPE"}}),
       "sources/boot.wim");
  if (iso.install == InstallImage::Wim)
    link(made().Wim(WimKind::Wim, iso.installSize, iso.images), "sources/install.wim");
  if (iso.install == InstallImage::Esd)
    link(made().Wim(WimKind::Esd, iso.installSize, iso.images), "sources/install.esd");
  WriteISO(file, tree.path(), iso.label);
  if (iso.size > static_cast<int64_t>(fs::file_size(file)))
    fs::resize_file(file, static_cast<uintmax_t>(iso.size));
}

#endif

std::string Sha256sum(const fs::path& file) {
  auto run =
      winsys::Run(Context::Background(),
                  {.program = "/usr/bin/sha256sum", .args = {file.string()}, .extra_env = {}});
  if (run.error) throw std::runtime_error("sha256sum: " + run.error.text() + " " + run.err);
  // The output starts with the digest, 32 bytes as 64 hex digits, followed by the file name.
  return run.out.substr(0, 64);
}

}  // namespace bm::testing
