// The ISO scripts on the simulated PC: attaching an ISO extracts its ISO 9660
// file system (Joliet names when present; a file of 4 GiB or more in its
// several extents, its zeros as holes) read-only into a new drive folder and
// records the volume with its image; detaching removes both. The editions
// script reads the XML description inside the WIM header, as the image
// cmdlets do. Wine cannot attach disk images, so the Windows build refuses.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/pc/iso_scripts.h"
#include "base/endian.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf16.h"
#include "known_scripts.h"
#include "sim_volumes.h"
#include "winsys/env.h"
#include "winsys/powershell.h"
#include "winsys/sim/sim.h"

namespace bm::fakes {

namespace {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

// Mount and editions scripts are recognised with this common start in front, the dismount script
// without it.
std::string script(std::string_view body) {
  return std::string(winsys::kScriptStart) + std::string(body);
}

int fail(std::string_view message) {
  std::string line = std::string(message) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

#ifndef _WIN32

// Success is one line on standard output, "JSON " and then the object, with exit code 0; fail
// writes to standard error and gives 1.
int reply(std::string_view json) {
  std::string line = "JSON " + std::string(json) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

constexpr int64_t kSector = 2048;

// An ISO 9660 image read from a host file.
class IsoReader {
 public:
  explicit IsoReader(const fs::path& file) : in_(file, std::ios::binary) {}

  std::optional<std::string> Read(int64_t offset, size_t size) {
    std::string buf;
    if (!readInto(buf, offset, size)) return std::nullopt;
    return buf;
  }

  // Finds the volume descriptors; false when this is no ISO 9660 image.
  bool Open() {
    // Descriptors begin at sector 16, byte 32768. The bound of 64 ends the search in an image that
    // has no terminator (type 255).
    for (int64_t sector = 16; sector < 64; sector++) {
      auto d = Read(sector * kSector, kSector);
      if (!d || d->substr(1, 5) != "CD001") return false;
      uint8_t type = static_cast<uint8_t>((*d)[0]);
      if (type == 255) break;
      if (type == 1 && primary_.empty()) primary_ = *d;
      // A supplementary descriptor counts as Joliet only with one of the three escape sequences
      // that announce UCS-2 names.
      if (type == 2 &&
          (d->substr(88, 3) == "%/@" || d->substr(88, 3) == "%/C" || d->substr(88, 3) == "%/E"))
        joliet_ = *d;
    }
    return !primary_.empty();
  }

  // Taken from the primary descriptor even when the files come from the Joliet tree; the field is
  // padded with spaces to 32 bytes.
  std::string Label() const {
    return std::string(TrimSpace(std::string_view(primary_).substr(40, 32)));
  }
  // The descriptor counts blocks: 1000 blocks are 2,048,000 bytes.
  int64_t VolumeBytes() const {
    return static_cast<int64_t>(le::Load<uint32_t>(primary_, 80)) * kSector;
  }

  // Copies the whole tree below to, each file read-only.
  bool Extract(const fs::path& to) {
    // Call only after Open has succeeded, as it reads the root directory's record at byte 156 of
    // the descriptor: the extent at +2, the length at +10. The Joliet tree is preferred for its
    // long names.
    const std::string& d = joliet_.empty() ? primary_ : joliet_;
    return extractDir(le::Load<uint32_t>(d, 156 + 2), le::Load<uint32_t>(d, 156 + 10), to, 0);
  }

 private:
  // Drops the version suffix, then a dot left without an extension: "SETUP.EXE;1" becomes
  // "SETUP.EXE" and "README.;1" becomes "README".
  std::string name(std::string_view raw) const {
    std::string n = joliet_.empty() ? std::string(raw) : FromUTF16(utf16BE(raw));
    if (size_t semi = n.find(';'); semi != std::string::npos) n.resize(semi);
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
  }

  // Joliet stores the high byte first: 00 41 is "A". An odd last byte is ignored.
  static std::u16string utf16BE(std::string_view raw) {
    std::u16string out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      out += static_cast<char16_t>(static_cast<uint8_t>(raw[i]) << 8 |
                                   static_cast<uint8_t>(raw[i + 1]));
    return out;
  }

  // One stretch of a file's bytes in the image.
  struct Extent {
    int64_t at, size;
  };

  bool extractDir(uint32_t extent, uint32_t length, const fs::path& to, int depth) {
    if (depth > 16) return false;
    auto data = Read(int64_t{extent} * kSector, length);
    if (!data) return false;
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return false;
    // A file of 4 GiB or more takes several records of one name, each but the
    // last marked as continued (multi-extent), each naming one stretch.
    std::string file;
    std::vector<Extent> extents;
    size_t at = 0;
    while (at < data->size()) {
      auto len = static_cast<uint8_t>((*data)[at]);
      if (len == 0) {  // records do not cross sectors: go on at the next one
        at = (at / kSector + 1) * kSector;
        continue;
      }
      if (len < 34 || at + len > data->size()) return false;
      std::string_view rec = std::string_view(*data).substr(at, len);
      at += len;
      auto name_len = static_cast<uint8_t>(rec[32]);
      if (33u + name_len > rec.size()) return false;
      std::string_view raw = rec.substr(33, name_len);
      if (raw == std::string_view("\0", 1) || raw == "\x01") continue;  // "." and ".."
      uint32_t child = le::Load<uint32_t>(rec, 2), size = le::Load<uint32_t>(rec, 10);
      auto flags = static_cast<uint8_t>(rec[25]);
      std::string n = name(raw);
      // A continued file cut short by another name or a folder.
      if (!extents.empty() && (n != file || (flags & 2))) return false;
      if (flags & 2) {
        if (!extractDir(child, size, to / n, depth + 1)) return false;
        continue;
      }
      file = n;
      extents.push_back({int64_t{child} * kSector, size});
      if (flags & 0x80) continue;
      if (!extractFile(extents, to / file)) return false;
      extents.clear();
    }
    return extents.empty();
  }

  // Writes a file's stretches in order; runs of zeros become holes, as the
  // simulated disks' files keep them.
  bool extractFile(const std::vector<Extent>& extents, const fs::path& target) {
    constexpr int64_t kPiece = int64_t{4} << 20;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    int64_t total = 0;
    for (const Extent& e : extents) {
      for (int64_t done = 0; done < e.size; done += kPiece) {
        auto n = static_cast<size_t>(std::min(kPiece, e.size - done));
        if (!readInto(buf_, e.at + done, n)) return false;
        if (buf_[0] != 0 || std::memcmp(buf_.data(), buf_.data() + 1, n - 1) != 0) {
          out.seekp(total + done);
          out.write(buf_.data(), static_cast<std::streamsize>(n));
        }
      }
      total += e.size;
    }
    out.close();
    if (!out) return false;
    std::error_code ec;
    fs::resize_file(target, static_cast<uintmax_t>(total), ec);
    if (ec) return false;
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    ec);
    return true;
  }

  // Fills buf with the size bytes at offset; false when the image ends first.
  bool readInto(std::string& buf, int64_t offset, size_t size) {
    buf.resize(size);
    in_.clear();
    in_.seekg(offset);
    return static_cast<bool>(in_.read(buf.data(), static_cast<std::streamsize>(size)));
  }

  std::ifstream in_;
  std::string primary_, joliet_;
  std::string buf_;  // the piece of a file being extracted
};

// The volume attached from the image at this Windows path.
std::vector<sim::Volume>::iterator attached(std::vector<sim::Volume>& list,
                                            std::string_view image) {
  // Volumes with no Image were not attached from an ISO and are passed over, so an unset BM_ISO
  // matches nothing. Case is ignored, as in Windows paths.
  for (auto it = list.begin(); it != list.end(); ++it)
    if (!it->Image.empty() && EqualFold(it->Image, image)) return it;
  return list.end();
}

int mount() {
  std::string image = winsys::Getenv("BM_ISO");
  fs::path file = sim::HostPath(image);
  if (file.empty() || !fs::is_regular_file(file))
    return fail("Get-DiskImage : The system cannot find the file specified.");
  std::vector<sim::Volume> list = LoadVolumes();
  if (auto it = attached(list, image); it != list.end())
    return reply(json::Encode(app::MountReply{.Letter = DriveLetter(*it), .Mounted = false}));

  IsoReader iso(file);
  if (!iso.Open()) return fail("Mount-DiskImage : The disk image file is corrupted.");
  auto letter = FreeLetter(list);
  if (!letter) return fail("Mount-DiskImage : There are no more drive letters.");
  fs::path root = sim::Root() / "drives" / std::string(1, *letter);
  if (!iso.Extract(root)) {
    std::error_code ec;
    fs::remove_all(root, ec);
    return fail("Mount-DiskImage : The disk image file is corrupted.");
  }
  list.push_back({.GUID = fmt::format("\\\\?\\Volume{{6f1c2d3e-0000-4000-8000-0000000000{:02x}}}\\",
                                      static_cast<int>(*letter)),
                  .FS = "CDFS",
                  .Label = iso.Label(),
                  .Paths = {std::string(1, *letter) + ":\\"},
                  .Extents = {},
                  .DriveType = 5,
                  .Total = iso.VolumeBytes(),
                  .Free = 0,
                  .Image = image});
  if (!SaveVolumes(list)) return fail("Mount-DiskImage : cannot record the volume.");
  return reply(json::Encode(app::MountReply{.Letter = std::string(1, *letter), .Mounted = true}));
}

int dismount() {
  std::string image = winsys::Getenv("BM_ISO");
  std::vector<sim::Volume> list = LoadVolumes();
  auto it = attached(list, image);
  if (it == list.end()) return fail("Dismount-DiskImage : The disk image is not attached.");
  std::string letter = DriveLetter(*it);
  std::error_code ec;
  if (!letter.empty()) fs::remove_all(sim::Root() / "drives" / letter, ec);
  if (ec) return fail("Dismount-DiskImage : " + ec.message());
  list.erase(it);
  return SaveVolumes(list) ? 0 : fail("Dismount-DiskImage : cannot record the volume.");
}

// The text of the first <tag>...</tag> in xml, or none.
std::optional<std::string> tagText(std::string_view xml, std::string_view tag) {
  // Matches only a tag without attributes. Callers narrow the text step by step, for example
  // VERSION first and then MAJOR inside it, so equal names elsewhere don't interfere.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(xml.substr(start, end - start));
}

std::string unescape(std::string text) {
  // "&amp;" comes last: decoded first, "&amp;lt;" would turn into "&lt;" and then wrongly into
  // "<".
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), to);
  }
  return text;
}

// Takes the text from "<IMAGE " up to its closing tag. Without a quoted index or a WINDOWS element
// there is no result, and editions then fails as a whole; other absent fields become empty or 0.
std::optional<app::ImageReply> edition(std::string_view image) {
  app::ImageReply e;
  size_t quote = image.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  // atoll stops at the closing quote, so INDEX="6" gives 6.
  e.Index = std::atoll(std::string(image.substr(quote + 1)).c_str());
  auto windows = tagText(image, "WINDOWS");
  if (!windows) return std::nullopt;
  e.Name = unescape(tagText(image, "NAME").value_or(""));
  e.EditionID = unescape(tagText(*windows, "EDITIONID").value_or(""));
  e.Arch = std::atoll(tagText(*windows, "ARCH").value_or("0").c_str());
  auto languages = tagText(*windows, "LANGUAGES").value_or("");
  e.Language = unescape(tagText(languages, "LANGUAGE").value_or(""));
  // Only the first language is reported; when "en-US" is also the DEFAULT it reads "en-US
  // (Default)".
  if (!e.Language.empty() && e.Language == unescape(tagText(languages, "DEFAULT").value_or("")))
    e.Language += " (Default)";
  auto version = tagText(*windows, "VERSION").value_or("");
  // Parts 10, 0, 22631 and 1 give "10.0.22631.1"; an absent part counts as 0.
  e.Version =
      fmt::format("{}.{}.{}.{}", tagText(version, "MAJOR").value_or("0"),
                  tagText(version, "MINOR").value_or("0"), tagText(version, "BUILD").value_or("0"),
                  tagText(version, "SPBUILD").value_or("0"));
  return e;
}

int editions() {
  std::string image = winsys::Getenv("BM_WIM");
  fs::path file = sim::HostPath(image);
  std::ifstream in(file, std::ios::binary);
  if (file.empty() || !in)
    return fail("Get-WindowsImage : The system cannot find the file specified.");
  std::string header(208, '\0');
  if (!in.read(header.data(), 208) || header.substr(0, 8) != std::string_view("MSWIM\0\0\0", 8))
    return fail(
        "Get-WindowsImage : An attempt was made to load a program with an incorrect format.");
  // The XML resource's size takes 7 bytes, its flags the eighth.
  uint64_t size = le::Load<uint64_t>(header, 0x48) & 0x00FF'FFFF'FFFF'FFFF;
  uint64_t offset = le::Load<uint64_t>(header, 0x48 + 8);
  std::string raw(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (size < 2 || !in.read(raw.data(), static_cast<std::streamsize>(size)))
    return fail("Get-WindowsImage : The file or directory is corrupted and unreadable.");
  std::string xml = FromUTF16LE(std::string_view(raw).substr(2));  // after the byte-order mark

  app::EditionsReply out;
  for (size_t at = xml.find("<IMAGE "); at != std::string::npos; at = xml.find("<IMAGE ", at + 1)) {
    size_t end = xml.find("</IMAGE>", at);
    if (end == std::string::npos) break;
    auto e = edition(std::string_view(xml).substr(at, end - at));
    if (!e) return fail("Get-WindowsImage : The image description is damaged.");
    out.Editions.push_back(*e);
  }
  return reply(json::Encode(out));
}

#endif

}  // namespace

// Runs the simulated counterpart of a known script and returns its exit code; no value means that
// the text is none of these scripts.
std::optional<int> AnswerDiskImageScript(std::string_view text) {
  struct Known {
    std::string text;
    std::function<int()> answer;
  };
#ifdef _WIN32
  auto refuse = [] { return fail("powershell (fake): Wine cannot attach disk images"); };
  const Known known[] = {{script(app::kMountScript), refuse},
                         {std::string(app::kDismountScript), refuse},
                         {script(app::kEditionsScript), refuse}};
#else
  // Each entry must equal the whole text that arrives, including whether it has the common start;
  // a single differing character leaves the script unanswered.
  const Known known[] = {{script(app::kMountScript), mount},
                         {std::string(app::kDismountScript), dismount},
                         {script(app::kEditionsScript), editions}};
#endif
  for (const auto& k : known)
    if (text == k.text) return k.answer();
  return std::nullopt;
}

}  // namespace bm::fakes
