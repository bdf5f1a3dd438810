#include "pe/pe_disk.h"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "pe/choose.h"
#include "pe/restore.h"
#include "pe/target.h"
#include "usbstick/size_text.h"
#include "winsys/pending_file.h"

namespace bm::pe {

namespace {

int exitOf(const Error& err) { return err ? 1 : 0; }

// One line of the console, without its line end; empty at the end of input.
std::string readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  return line;
}

// The trimmed text as a decimal number, when it is one and nothing else.
bool parseNumber(std::string_view text, int& n) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  // from_chars takes a minus sign but no plus sign. For "2x" it stores 2 and stops at the x, so
  // the result is false although n has changed: n counts only when true is returned.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

// The target record, when the stick is in the PC it was made for.
Result<uploadapi::BMTarget> targetOfThisPC(const std::string& path) {
  auto target = readTarget(path);
  if (!target) return target;
  // Checked before any disk, so a stick in the wrong PC yields an error without DISKSWAP.
  if (Error err = samePC(target->Machine.UUID, target->Machine.Serial)) return err;
  return target;
}

}  // namespace

int peDisk(const std::string& target_file, const std::string& batch_file) {
  std::string batch;
  auto target = targetOfThisPC(target_file);
  if (!target) {
    // Error texts can quote what was read, and a percent sign or quote would be acted on when the
    // batch file runs.
    batch = "set DISKERR=" + batchSafe(target.error().text()) + "\r\n";
  } else {
    auto n = chooseDisk(*target, probeDisks());
    batch = n ? fmt::format("set DISK={}\r\n", *n)
              : "set DISKSWAP=1\r\nset DISKERR=" + batchSafe(n.error().text()) + "\r\n";
  }
  return exitOf(writeBatch(batch_file, batch));
}

int peNewDisk(const std::string& target_file, const std::string& batch_file,
              const std::string& word, const std::string& digest, std::istream& in,
              std::ostream& out) {
  // Without the scripts' word this is not the scripts calling: say nothing.
  std::string typed = ToLower(TrimSpace(word));
  if (!EqualFold(crypto::Hex(crypto::Sha256::Of(typed)), digest)) return 1;

  auto target = targetOfThisPC(target_file);
  if (!target) {
    out << "\n  " << target.error().text() << "\n";
    return 1;
  }
  std::vector<usbstick::Disk> disks;
  for (usbstick::Disk& d : probeDisks())
    if (d.Bus != "USB") disks.push_back(std::move(d));
  if (disks.empty()) {
    out << "\n  No disk is in this PC (apart from USB disks).\n";
    return 1;
  }

  std::string old_serial = normSerial(target->Serial);
  out << "\n  REPLACEMENT DISK\n"
      << "  The stick was made for a disk with serial number " << old_serial << ".\n"
      << "  The disks in this PC now:\n"
      << "\n";
  // A disk of another sector size may take a fresh Windows, but not the
  // backup's image, whose sectors and partition table are those of its disk.
  const std::optional<int64_t> backup_sector = backupSectorSize();
  for (const usbstick::Disk& d : disks) {
    std::string serial = normSerial(d.Serial);
    out << fmt::format("    {}   {}, {}, serial {}\n", d.Number, d.Model, usbstick::Human(d.Size),
                       serial.empty() ? "(none)" : serial);
    if (backup_sector && d.SectorSize != *backup_sector)
      out << fmt::format(
          "        Your old Windows can't be put back on this one: its sectors are {} bytes, the "
          "copy's {}.\n",
          d.SectorSize, *backup_sector);
  }
  out << "\n  Type the number of the new disk, then press Enter: " << std::flush;
  int number = 0;
  const usbstick::Disk* chosen = nullptr;
  if (parseNumber(readLine(in), number))
    for (const usbstick::Disk& d : disks)
      if (d.Number == number) chosen = &d;
  if (!chosen) {
    out << "  That is not one of the disks. Nothing was changed.\n";
    return 1;
  }

  out << fmt::format("\n  Everything on disk {} ({}, {}) will be erased.\n", chosen->Number,
                     chosen->Model, usbstick::Human(chosen->Size))
      << "  Type ERASE and press Enter to use it: " << std::flush;
  if (TrimSpace(readLine(in)) != "ERASE") {
    out << "  Nothing was changed.\n";
    return 1;
  }

  uploadapi::BMTarget updated = *target;
  if (!old_serial.empty()) updated.Replaced.push_back(old_serial);
  updated.Model = chosen->Model;
  updated.Serial = std::string(TrimSpace(chosen->Serial));
  updated.Size = chosen->Size;
  updated.Bus = chosen->Bus;
  // Written beside the record and renamed over it: a failure keeps the old one whole.
  if (Error err = winsys::ReplaceFile(target_file, json::Encode(updated))) {
    out << "  The stick could not be updated: " << err.text() << "\n";
    return 1;
  }
  return exitOf(
      writeBatch(batch_file, fmt::format("set DISK={}\r\nset NEWDISK={}\r\n", chosen->Number,
                                         batchSafe(normSerial(chosen->Serial)))));
}

}  // namespace bm::pe
