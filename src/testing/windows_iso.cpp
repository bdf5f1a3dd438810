#include "testing/windows_iso.h"

#include <fmt/format.h>

#include <fstream>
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
  // Image indexes in a WIM count from 1, so images[0] becomes INDEX 1.
  for (size_t i = 0; i < images.size(); i++) xml += imageXml(static_cast<int>(i + 1), images[i]);
  xml += "</WIM>";
  std::string resource = "\xFF\xFE" + ToUTF16LE(xml);  // UTF-16LE with its byte-order mark

  std::string header(kHeaderSize, '\0');
  // The length is given because the signature ends in zero bytes, where a plain literal would stop
  // after MSWIM.
  header.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  le::Store<uint32_t>(header, 8, kHeaderSize);
  le::Store<uint32_t>(header, 12, 0x10D00);  // the format version
  le::Store<uint16_t>(header, 40, 1);        // part 1 of 1
  le::Store<uint16_t>(header, 42, 1);
  le::Store<uint32_t>(header, 44, static_cast<uint32_t>(images.size()));
  // The stored size takes 7 bytes; the eighth holds the resource's flags, none here.
  le::Store<uint64_t>(header, kXmlHeader, resource.size());
  // The XML follows the header directly, so its offset is the header's size. The three fields at
  // 72, 80 and 88 are the stored size, the offset and the original size; both sizes are equal
  // because the XML is not compressed.
  le::Store<uint64_t>(header, kXmlHeader + 8, kHeaderSize);
  le::Store<uint64_t>(header, kXmlHeader + 16, resource.size());
  return header + resource;
}

void WriteWindowsISO(const fs::path& file, const WindowsISO& iso) {
#ifdef _WIN32
  (void)file;
  (void)iso;
  throw std::runtime_error("xorriso runs on Linux only");
#else
  // Deleted when the function ends, also by an exception; the ISO itself must lie outside it.
  TempDir tree;
  tree.Write("setup.exe", "MZ setup");
  tree.Write("boot/bcd", "boot configuration");
  tree.Write("sources/boot.wim", WimFile({WimImage{.name = "Microsoft Windows Setup (amd64)"}}));
  // At most one install file is written; another value of install gives an ISO without one.
  if (iso.install == InstallImage::Wim) tree.Write("sources/install.wim", WimFile(iso.images));
  if (iso.install == InstallImage::Esd) tree.Write("sources/install.esd", WimFile(iso.images));
  fs::create_directories(file.parent_path());

  winsys::Command cmd{.program = "/usr/bin/xorriso",
                      .args = {"-as", "mkisofs", "-quiet", "-J", "-V", iso.label, "-o",
                               file.string(), tree.path().string()},
                      .extra_env = std::nullopt};
  winsys::RunResult run = winsys::Run(Context::Background(), cmd);
  if (run.error)
    throw std::runtime_error(
        fmt::format("xorriso: {}: {}", run.error.text(), TrimSpace(run.err + run.out)));
  // Pads the ISO up to the size asked for. One that is already as large is left alone, since
  // cutting it would lose content.
  if (iso.size > static_cast<int64_t>(fs::file_size(file)))
    fs::resize_file(file, static_cast<uintmax_t>(iso.size));
#endif
}

std::string Sha256sum(const fs::path& file) {
  auto run =
      winsys::Run(Context::Background(),
                  {.program = "/usr/bin/sha256sum", .args = {file.string()}, .extra_env = {}});
  if (run.error) throw std::runtime_error("sha256sum: " + run.error.text() + " " + run.err);
  // The output starts with the digest, 32 bytes as 64 hex digits, followed by the file name.
  return run.out.substr(0, 64);
}

}  // namespace bm::testing
