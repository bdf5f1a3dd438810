/*
 * Collects the disks that answer and picks the one a stick was made for. Size and bus narrow the
 * list, then the serial number decides; where it is missing on either side, the size is enough
 * only if a single disk is left.
 */
#include "pe/choose.h"

#include "base/error.h"
#include "pe/target.h"
#include "usbstick/size_text.h"

namespace bm::pe {

namespace {

constexpr int kMaxDisks = 64;

}  // namespace

std::vector<usbstick::Disk> probeDisks(windisk::System& sys) {
  std::vector<usbstick::Disk> disks;
  for (int n = 0; n < kMaxDisks; n++) {
    // A number that does not answer is skipped and does not end the search, as disk numbers can
    // have gaps.
    auto probed = windisk::Probe(n, sys);
    if (probed) disks.push_back(std::move(probed->Disk));
  }
  return disks;
}

Result<int> chooseDisk(const uploadapi::BMDisk& target, const std::vector<usbstick::Disk>& disks) {
  if (target.Size < 1) return Error::New("the stick does not say which disk is this PC's");
  // Both lists point into disks, and matches is a part of candidates.
  std::vector<const usbstick::Disk*> candidates, matches;
  for (const usbstick::Disk& d : disks) {
    if (d.Bus == "USB" || d.Size != target.Size) continue;
    candidates.push_back(&d);
    if (sameSerial(d.Serial, target.Serial)) matches.push_back(&d);
  }
  // One serial match settles it, however many other disks share the size.
  if (matches.size() == 1) return matches[0]->Number;
  if (matches.size() > 1) return Error::New("two disks have the serial number of this PC's disk");
  if (candidates.size() == 1) {
    const usbstick::Disk& only = *candidates[0];
    std::string theirs = normSerial(only.Serial), ours = normSerial(target.Serial);
    // A disk or a record without a serial number cannot contradict the size.
    if (theirs.empty() || ours.empty()) return only.Number;
    return Errorf(
        "the disk of this size has another serial number ({}, not {}): this stick was made for "
        "another PC",
        theirs, ours);
  }
  if (candidates.size() > 1)
    return Error::New(
        "several disks are the size of this PC's disk, and their serial numbers don't tell which");
  return Errorf("no disk is the size of this PC's disk ({}): this stick was made for another PC",
                usbstick::Human(target.Size));
}

}  // namespace bm::pe
