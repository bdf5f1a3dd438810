#include "usbstick/disk.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace bm::usbstick {
namespace {

TEST(UsbstickDisk, JsonKeysAndLeftOutFields) {
  Disk bare;
  bare.ID = "88543cd6e7e340b5";
  bare.Number = 2;
  bare.Model = "Generic Flash Disk";
  bare.Bus = "USB";
  bare.Size = 16008609792;
  bare.SectorSize = 512;
  EXPECT_EQ(json::Encode(bare),
            R"({"id":"88543cd6e7e340b5","number":2,"model":"Generic Flash Disk","bus":"USB",)"
            R"("size":16008609792,"sector":512})");

  Disk full = bare;
  full.Serial = "AA01";
  full.Removable = true;
  full.Volumes = {{"BRINDLEMOOR", "FAT32", {"E:\\"}}, {}};
  full.System = true;
  full.Refused = "Windows runs from this disk";
  std::string text = json::Encode(full);
  EXPECT_EQ(text,
            R"({"id":"88543cd6e7e340b5","number":2,"model":"Generic Flash Disk","serial":"AA01",)"
            R"("bus":"USB","size":16008609792,"sector":512,"removable":true,)"
            R"("volumes":[{"label":"BRINDLEMOOR","fs":"FAT32","paths":["E:\\"]},{}],)"
            R"("system":true,"refused":"Windows runs from this disk"})");

  auto back = json::Parse<Disk>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(json::Encode(*back), text);
}

}  // namespace
}  // namespace bm::usbstick
