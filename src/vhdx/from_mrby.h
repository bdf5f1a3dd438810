#pragma once
// Turning a backup image into a VHDX file that Windows can attach next to the
// disk the image was taken from: the image is applied as a chain into a new
// VHDX, the copy gets a new disk identity, and only then does the file get
// its final name, so that nothing half-made ever sits under that name.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "mrby/mrby.h"

namespace bm::vhdx {

// Makes the VHDX at path from the one image read from source (which stays the
// caller's) of size bytes (negative: unknown), with new disk and partition
// identities. progress receives (bytes of the image read, size).
Result<mrby::VerifyResult> FromMrbyNewIDs(const Context& ctx, io::Reader& source, int64_t size,
                                          std::string_view path, const mrby::Progress& progress);

// Applies chain into a VHDX made as path + ".part", renews the identities when
// new_ids is set, and renames the finished file to path. On failure the
// working file is removed. The last result keeps its manifest.
Result<std::vector<mrby::VerifyResult>> fromChain(const Context& ctx,
                                                  const std::vector<mrby::ChainImage>& chain,
                                                  std::string_view path,
                                                  const mrby::Progress& progress, bool new_ids);

// New GUIDs for the disk and its used partitions when it holds a GPT, else a
// new MBR disk signature when it has a boot sector mark; a disk with neither
// is left as it is.
Error freshIDs(io::ReadWriterAt& disk, int64_t sector_size, int64_t disk_size);

}  // namespace bm::vhdx
