#pragma once
// Formatting a stretch of a simulated disk's bytes with Debian's tools, as
// Windows formats a volume (Linux only): shared by the disk builder of the
// tests and the fake diskpart.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bm::testing {

// Runs program with args; when it fails, the error holds the tool's words.
Error RunTool(std::string program, std::vector<std::string> args);

// Windows' default FAT32 cluster for a volume of this size.
int64_t FAT32Cluster(int64_t bytes);
// Formats [offset, offset + length) of the disk file data: FAT32 with
// mkfs.fat, or NTFS with mkntfs made beside it and copied in with its holes.
Error FormatFAT32(const std::filesystem::path& data, int64_t offset, int64_t length, int64_t sector,
                  std::string_view label);
Error FormatNTFS(const std::filesystem::path& data, int64_t offset, int64_t length, int64_t sector,
                 std::string_view label);

}  // namespace bm::testing
