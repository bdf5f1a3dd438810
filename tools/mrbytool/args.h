#pragma once
// The command line of mrbytool, parsed apart from any work so that every
// mistake in it is found before a file is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::mrbytool {

enum class Command { Help, Make, Verify, Vhdx };

struct Args {
  mrbytool::Command Command = Command::Help;
  std::optional<uint32_t> FormatVersion;  // make: the writer's default when unset
  std::string ParentImage;                // make: incremental against this image...
  std::string ParentDisk;                 // ...and the disk it was made of
  std::string Disk;                       // make: the raw disk file
  std::string Image;                      // make: output; verify, vhdx: input
  std::string Vhdx;                       // vhdx: output
};

// The words after the program's name. The error text says what is wrong,
// for a line before the usage text.
Result<Args> ParseArgs(const std::vector<std::string>& words);

// The usage text, several lines ending in a line feed.
std::string_view Usage();

}  // namespace bm::mrbytool
