/*
 * Runs chooseDisk on made-up disk lists, so no hardware is involved. The helpers build the disks
 * and the target record, and choice folds the outcome into one string, so a single table can hold
 * both the numbers chosen and the refusals.
 */
#include "pe/choose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::pe {
namespace {

using usbstick::Disk;

// Shown as 465.8 GB in the error texts, since 500107862016 / 1024^3 is about 465.76.
constexpr int64_t kSize = 500107862016;

// The model is made from the number only to fill the field; chooseDisk does not look at it.
Disk disk(int number, std::string bus, int64_t size, std::string serial) {
  Disk d;
  d.Number = number;
  d.Model = "Disk " + std::to_string(number);
  d.Bus = std::move(bus);
  d.Size = size;
  d.Serial = std::move(serial);
  return d;
}

uploadapi::BMDisk target(int64_t size, std::string serial) {
  uploadapi::BMDisk t;
  // No disk in the table has this model, so a choice that came to depend on models would fail
  // here.
  t.Model = "Planned";
  t.Size = size;
  t.Serial = std::move(serial);
  return t;
}

// The number chosen, or the error's text.
std::string choice(const uploadapi::BMDisk& t, const std::vector<Disk>& disks) {
  auto n = chooseDisk(t, disks);
  return n ? std::to_string(*n) : n.error().text();
}

TEST(PeChooseDisk, BySizeAndSerial) {
  const std::string another_pc_size =
      "no disk is the size of this PC's disk (465.8 GB): this stick was made for another PC";
  const std::string several =
      "several disks are the size of this PC's disk, and their serial numbers don't tell which";
  // Serials are compared in a normal form: blanks and full stops drop out, and a suffix such as
  // _00000001 on the disk's side does not stop a match. A target serial of " . " therefore counts
  // as none.
  struct Case {
    const char* name;
    // The zero and negative sizes are repeated on the disk, so only the check made before the
    // disks are looked at can refuse them.
    uploadapi::BMDisk target;
    // Most lists hold a decoy: a USB disk with the right serial, a disk 512 bytes too large, or a
    // second one of the right size. With two disks of the size, an empty serial is not taken for a
    // match, though it is enough when the disk stands alone.
    std::vector<Disk> disks;
    std::string want;
  } cases[] = {
      {"the disk adds an underscore, eight digits and a full stop",
       target(kSize, "WD-WX12A3456789"),
       {disk(0, "USB", 16008609792, ""), disk(1, "SATA", kSize, "WD-WX12A3456789_00000001.")},
       "1"},
      {"a USB disk of the size with the serial is never a candidate",
       target(kSize, "WD-WX12A3456789"),
       {disk(0, "USB", kSize, "WD-WX12A3456789"),
        disk(3, "SATA", kSize, "WD-WX12A3456789_00000001.")},
       "3"},
      {"only a USB disk of the size",
       target(kSize, "WD-WX12A3456789"),
       {disk(0, "USB", kSize, "WD-WX12A3456789")},
       another_pc_size},
      {"one disk of the size without a serial",
       target(kSize, "S4EVNX0N123456"),
       {disk(0, "NVMe", 1000204886016, "S5GXNX0T123456"), disk(2, "SATA", kSize, "")},
       "2"},
      {"a target without a serial and one disk of the size",
       target(kSize, " . "),
       {disk(4, "NVMe", kSize, "S5GXNX0T123456")},
       "4"},
      {"one disk of the size with another serial",
       target(kSize, " S4EVNX0N 123456."),
       {disk(1, "NVMe", kSize, "S5GX NX0T123456 ")},
       "the disk of this size has another serial number (S5GXNX0T123456, not S4EVNX0N123456): "
       "this stick was made for another PC"},
      {"two disks of the size, neither with the serial",
       target(kSize, "S4EVNX0N123456"),
       {disk(0, "NVMe", kSize, "S5GXNX0T123456"), disk(1, "SATA", kSize, "")},
       several},
      {"two disks of the size, one with the serial",
       target(kSize, "S4EVNX0N123456"),
       {disk(0, "NVMe", kSize, ""), disk(1, "SATA", kSize, "S4EVNX0N123456")},
       "1"},
      {"two disks with the serial",
       target(kSize, "S4EVNX0N123456"),
       {disk(0, "NVMe", kSize, "S4EVNX0N123456"), disk(5, "SATA", kSize, "S4EVNX0N123456_1")},
       "two disks have the serial number of this PC's disk"},
      {"the serial on a disk of another size does not count",
       target(kSize, "S4EVNX0N123456"),
       {disk(0, "NVMe", kSize + 512, "S4EVNX0N123456")},
       another_pc_size},
      {"an unknown bus is not USB", target(kSize, "X"), {disk(7, "", kSize, "X")}, "7"},
      {"no disks", target(kSize, "X"), {}, another_pc_size},
      {"a target without a size",
       target(0, "X"),
       {disk(0, "NVMe", 0, "X")},
       "the stick does not say which disk is this PC's"},
      {"a negative size",
       target(-1, "X"),
       {disk(0, "NVMe", -1, "X")},
       "the stick does not say which disk is this PC's"},
  };
  for (const Case& c : cases) EXPECT_EQ(choice(c.target, c.disks), c.want) << c.name;
}

}  // namespace
}  // namespace bm::pe
