#include "restore/layout.h"

#include <gtest/gtest.h>

namespace bm::restore {
namespace {

TEST(ParseLayout, ReadsEveryRecordedField) {
  auto layout = ParseLayout(R"({
    "kind": "full",
    "disk": {"size": 256060514304, "logicalSectorSize": 4096, "physicalSectorSize": 4096,
             "partitionStyle": "GPT", "model": "Samsung SSD 970"},
    "partitions": [
      {"number": 1, "offset": 1048576, "length": 104857600, "name": "EFI system partition",
       "fileSystem": "FAT32", "label": "", "mountPaths": []},
      {"number": 3, "offset": 122683392, "length": 255000000000, "name": "Basic data partition",
       "fileSystem": "NTFS", "label": "Windows", "mountPaths": ["C:\\", "D:\\mnt\\old\\"]}
    ],
    "computer": "DESKTOP-4TQ"
  })");
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->Disk.Size, 256060514304);
  EXPECT_EQ(layout->Disk.SectorSize, 4096);
  EXPECT_EQ(layout->Disk.PartitionStyle, "GPT");
  EXPECT_EQ(layout->Disk.Model, "Samsung SSD 970");
  EXPECT_EQ(layout->Computer, "DESKTOP-4TQ");
  ASSERT_EQ(layout->Partitions.size(), 2u);
  const Partition& windows = layout->Partitions[1];
  EXPECT_EQ(windows.Number, 3);
  EXPECT_EQ(windows.Offset, 122683392);
  EXPECT_EQ(windows.Length, 255000000000);
  EXPECT_EQ(windows.Name, "Basic data partition");
  EXPECT_EQ(windows.FileSystem, "NTFS");
  EXPECT_EQ(windows.Label, "Windows");
  EXPECT_EQ(windows.MountPaths, (std::vector<std::string>{"C:\\", "D:\\mnt\\old\\"}));
  EXPECT_TRUE(layout->Partitions[0].MountPaths.empty());
}

TEST(ParseLayout, StyleAndSectorSize) {
  struct Case {
    const char* metadata;
    std::string style;
    int64_t sector_size;
  } cases[] = {
      {R"({"disk": {"size": 1000, "partitionStyle": "MBR"}})", "MBR", 512},
      {R"({"disk": {"size": 1000, "logicalSectorSize": 0}})", "", 512},
      {R"({"disk": {"size": 1000, "logicalSectorSize": 4096, "partitionStyle": "GPT"}})", "GPT",
       4096},
  };
  for (const auto& c : cases) {
    auto layout = ParseLayout(c.metadata);
    ASSERT_TRUE(layout) << c.metadata << ": " << layout.error().text();
    EXPECT_EQ(layout->Disk.PartitionStyle, c.style) << c.metadata;
    EXPECT_EQ(layout->Disk.SectorSize, c.sector_size) << c.metadata;
  }
}

// A missing disk and a null one leave Size at its default of 0, so they fail the same check as a
// recorded 0 or -512.
TEST(ParseLayout, NoDiskSize) {
  for (const char* metadata : {R"({"computer": "PC"})", R"({"disk": null})",
                               R"({"disk": {"size": 0}})", R"({"disk": {"size": -512}})"}) {
    auto layout = ParseLayout(metadata);
    ASSERT_FALSE(layout) << metadata;
    EXPECT_EQ(layout.error().text(), "the image does not record its disk size") << metadata;
  }
}

// The inputs are JSON that is cut off, a value of the wrong type, and an array where an object
// belongs.
TEST(ParseLayout, BadJSONIsWrapped) {
  for (const char* metadata : {"{\"disk\": ", R"({"disk": {"size": "big"}})", "[1, 2]"}) {
    // Parsing directly gives the expected cause, so the test does not depend on the parser's
    // wording.
    auto cause = json::Parse<Layout>(metadata);
    ASSERT_FALSE(cause) << metadata;
    auto layout = ParseLayout(metadata);
    ASSERT_FALSE(layout) << metadata;
    EXPECT_EQ(layout.error().text(), "image metadata: " + cause.error().text());
    // The cause must stay reachable as an error of its own, not just as part of the longer text.
    EXPECT_EQ(layout.error().Unwrap().text(), cause.error().text());
  }
}

}  // namespace
}  // namespace bm::restore
