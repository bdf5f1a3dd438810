#pragma once
// A physical disk as the stick list shows it, with the volumes it carries.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace bm::usbstick {

struct Volume {
  std::string Label;
  std::string FileSystem;          // as Windows names it: "FAT32", "NTFS", ...
  std::vector<std::string> Paths;  // mount points, sorted by byte value

  template <class V>
  void Fields(V& v) {
    v("label", Label, json::IfEmpty);
    v("fs", FileSystem, json::IfEmpty);
    v("paths", Paths, json::IfEmpty);
  }
};

struct Disk {
  std::string ID;  // Fingerprint(); set by the USB disk list only
  int Number = 0;  // \\.\PhysicalDrive<Number>
  std::string Model;
  std::string Serial;
  std::string Bus;  // empty when the bus type is unknown
  int64_t Size = 0;
  int64_t SectorSize = 0;  // logical bytes per sector
  bool Removable = false;
  std::vector<Volume> Volumes;
  bool System = false;  // Windows, the program or a page file lives on it
  std::string Refused;  // why it cannot become a stick; empty when it can

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("number", Number);
    v("model", Model);
    v("serial", Serial, json::IfEmpty);
    v("bus", Bus);
    v("size", Size);
    v("sector", SectorSize);
    v("removable", Removable, json::IfEmpty);
    v("volumes", Volumes, json::IfEmpty);
    v("system", System, json::IfEmpty);
    v("refused", Refused, json::IfEmpty);
  }
};

}  // namespace bm::usbstick
