#include "usbstick/stick.h"

#include <gtest/gtest.h>

namespace bm::usbstick {
namespace {

constexpr int64_t k8GiB = 8589934592;

Disk flashDisk() {
  Disk d;
  d.Number = 3;
  d.Model = "Generic Flash Disk";
  d.Bus = "USB";
  d.Size = 16008609792;
  d.SectorSize = 512;
  return d;
}

TEST(UsbstickCheck, RefusalsInRuleOrder) {
  struct Case {
    const char* name;
    int64_t need;
    void (*change)(Disk&);
    const char* refusal;  // empty: suitable
  } cases[] = {
      {"suitable", k8GiB, [](Disk&) {}, ""},
      {"4K sectors", 0, [](Disk& d) { d.SectorSize = 4096; }, ""},
      {"protected and too small", k8GiB,
       [](Disk& d) {
         d.System = true;
         d.Size = 1 << 20;
       },
       "Windows runs from this disk"},
      {"other bus", 0, [](Disk& d) { d.Bus = "NVMe"; }, "not a USB disk (NVMe)"},
      {"bus is case-sensitive", 0, [](Disk& d) { d.Bus = "usb"; }, "not a USB disk (usb)"},
      {"unknown bus", 0, [](Disk& d) { d.Bus = ""; }, "not a USB disk (unknown connection)"},
      {"no medium, no need", 0, [](Disk& d) { d.Size = 0; }, "no medium in the drive"},
      {"no medium before need", k8GiB, [](Disk& d) { d.Size = -1; }, "no medium in the drive"},
      {"exactly 256 GiB", 0, [](Disk& d) { d.Size = int64_t{256} << 30; }, ""},
      {"above 256 GiB", 0, [](Disk& d) { d.Size = (int64_t{256} << 30) + 1; },
       "larger than 256 GB: probably not a USB stick"},
      {"too small for the stick list", k8GiB, [](Disk& d) { d.Size = 8000000000; },
       "too small: 8.0 GB is needed"},
      {"exactly the need", k8GiB, [](Disk& d) { d.Size = k8GiB; }, ""},
      {"negative need is none", -5, [](Disk& d) { d.Size = 1; }, ""},
      {"too small before sector", 1 << 30,
       [](Disk& d) {
         d.Size = 1 << 29;
         d.SectorSize = 0;
       },
       "too small: 1.0 GB is needed"},
      {"unknown geometry", 0, [](Disk& d) { d.SectorSize = 0; }, "unusual sector size 0"},
      {"odd sector", 0, [](Disk& d) { d.SectorSize = 2048; }, "unusual sector size 2048"},
  };
  for (const Case& c : cases) {
    Disk d = flashDisk();
    c.change(d);
    Error err = Check(c.need, d);
    EXPECT_EQ(err.text(), c.refusal) << c.name;
    EXPECT_EQ(err.ok(), c.refusal[0] == '\0') << c.name;
  }
}

TEST(UsbstickFingerprint, KnownStickAndWhatItIgnores) {
  Disk d = flashDisk();
  // A fixed value guards the hash input itself: another field order or separator would give the
  // stick a new name.
  EXPECT_EQ(Fingerprint(d), "88543cd6e7e340b5");

  // Another port, new volumes, a verdict: still the same stick.
  d.Number = 7;
  d.Volumes = {{"BRINDLEMOOR", "FAT32", {"E:\\"}}};
  d.Removable = true;
  d.System = true;
  d.Refused = "x";
  d.ID = "y";
  EXPECT_EQ(Fingerprint(d), "88543cd6e7e340b5");

  // The separators keep fields apart: moving text between model and serial
  // is another stick.
  Disk a = flashDisk(), b = flashDisk();
  // Joined without separators, both pairs would read "Generic Flash Disk".
  a.Model = "Generic Flash";
  a.Serial = " Disk";
  b.Model = "Generic Flash Disk";
  b.Serial = "";
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
  // One byte more is enough, as the size goes into the hash undivided and unrounded.
  b.Size++;
  EXPECT_NE(Fingerprint(b), "88543cd6e7e340b5");
}

TEST(UsbstickDescribe, ModelSizeAndVolumes) {
  Disk d = flashDisk();
  d.Volumes = {{"BRINDLEMOOR", "FAT32", {"E:\\"}}};
  EXPECT_EQ(Describe(d), "Generic Flash Disk, 14.9 GB (E:\\ BRINDLEMOOR)");

  // The four volumes take volumeText through its outcomes: paths, label, file system and the fixed
  // text.
  d.Volumes = {
      {"", "NTFS", {"F:\\", "F:\\mnt\\x"}},  // paths joined by blanks
      {"Data", "exFAT", {}},                 // label alone, no leading blank
      {"", "NTFS", {}},                      // only the file system
      {"", "", {}},                          // nothing known
  };
  EXPECT_EQ(Describe(d), "Generic Flash Disk, 14.9 GB (F:\\ F:\\mnt\\x, Data, NTFS, a volume)");

  // With no model the text falls back to "USB disk", and with no volumes the brackets are left
  // out.
  Disk bare;
  bare.Size = 1 << 20;
  EXPECT_EQ(Describe(bare), "USB disk, 1 MB");
}

}  // namespace
}  // namespace bm::usbstick
