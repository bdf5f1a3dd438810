#pragma once
// What the stick's driver list needs to know about a driver package, read
// from its INF file.

#include <string>
#include <string_view>

namespace bm::inventory {

// Each field is empty when the file does not say.
struct INFSummary {
  std::string Class;     // [Version] Class
  std::string Provider;  // [Version] Provider
  std::string Date;      // [Version] DriverVer before its first comma
  std::string Version;   // [Version] DriverVer after its first comma
  std::string Device;    // the first device that the models sections list
};

// Never fails: a damaged file simply leaves fields empty.
INFSummary ParseINF(std::string_view bytes);

}  // namespace bm::inventory
