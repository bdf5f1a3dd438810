#pragma once
// The disk layout that the imaging tool records in an image's metadata: the
// imaged disk's size, sector size and partition style, its partitions and the
// computer it came from. Putting an image back checks the target disk
// against it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace bm::restore {

// The sector size of a disk whose image does not record one.
inline constexpr int64_t kDefaultSectorSize = 512;

struct Disk {
  int64_t Size = 0;  // bytes; above 0 in a parsed layout
  // Bytes; in a parsed layout at least kDefaultSectorSize, which also stands
  // for an image that records none.
  int64_t SectorSize = 0;
  std::string PartitionStyle;  // "GPT" for a GUID partition table
  std::string Model;

  template <class V>
  void Fields(V& v) {
    v("size", Size);
    v("logicalSectorSize", SectorSize);
    v("partitionStyle", PartitionStyle);
    v("model", Model);
  }
};

struct Partition {
  int64_t Number = 0;
  int64_t Offset = 0;  // bytes from the start of the disk
  int64_t Length = 0;  // bytes
  std::string Name;
  std::string FileSystem;
  std::string Label;
  std::vector<std::string> MountPaths;  // drive letters and mount folders

  template <class V>
  void Fields(V& v) {
    v("number", Number);
    v("offset", Offset);
    v("length", Length);
    v("name", Name);
    v("fileSystem", FileSystem);
    v("label", Label);
    v("mountPaths", MountPaths);
  }
};

struct Layout {
  restore::Disk Disk;
  std::vector<Partition> Partitions;
  std::string Computer;

  template <class V>
  void Fields(V& v) {
    v("disk", Disk);
    v("partitions", Partitions);
    v("computer", Computer);
  }
};

// The layout recorded in an image's metadata JSON.
Result<Layout> ParseLayout(std::string_view metadata);

}  // namespace bm::restore
