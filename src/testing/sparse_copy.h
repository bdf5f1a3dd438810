#pragma once
// Copies between the simulated PC's sparse files without reading their holes:
// a stick of many gigabytes holds a few megabytes of file system.

#include <cstdint>
#include <filesystem>
#include <string>

namespace bm::testing {

// Copies length bytes of from, starting at from_offset, to to at to_offset.
// The target's range is emptied first, so that a hole of the source is a hole
// (reading as zeros) in the target too; to is created when missing. Returns
// what went wrong, or empty on success. Linux only.
std::string CopySparse(const std::filesystem::path& from, int64_t from_offset,
                       const std::filesystem::path& to, int64_t to_offset, int64_t length);

}  // namespace bm::testing
