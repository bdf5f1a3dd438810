#pragma once
// Capturing this PC's system disk: the description that the image's
// metadata carries, the image file written under a temporary name, and the
// capture itself, one for each system.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "mrby/capture.h"
#include "mrby/line_protocol.h"

namespace bm::marrowby {

struct DiskFacts {
  int64_t Size = 0;
  int64_t LogicalSectorSize = 512;
  int64_t PhysicalSectorSize = 512;
  std::string Model;
};

// A volume of the disk as the system knows it.
struct VolumeFacts {
  int64_t Offset = 0;  // bytes from the start of the disk
  int64_t Length = 0;
  std::string FileSystem;
  std::string Label;
  std::vector<std::string> MountPaths;
};

// The image metadata of a full capture of disk: its size, sectors and
// partition style, its partitions (from its GPT when it has one, with the
// volumes' file systems, labels and mount paths; else from the volumes) and
// the computer's name.
Result<std::string> DescribeDisk(io::ReaderAt& disk, const DiskFacts& facts,
                                 const std::vector<VolumeFacts>& volumes,
                                 std::string_view computer);

// Writes the image of plan to path through path + ".part", which is removed
// on failure or cancellation: a file under path is always a whole image.
Result<mrby::CaptureResult> WriteImageFile(const Context& ctx, std::string_view path,
                                           const mrby::Plan& plan,
                                           std::span<io::ReaderAt* const> sources,
                                           std::string_view metadata, mrby::LineWriter& report);

// Captures the disk that holds the running Windows into path.
Result<mrby::CaptureResult> CaptureSystemDisk(const Context& ctx, std::string_view path,
                                              mrby::LineWriter& report);

}  // namespace bm::marrowby
