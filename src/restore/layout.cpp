/*
 * Parses an image's metadata, refuses a disk size that is not above 0, and sets a missing or zero
 * sector size to 512.
 */
#include "restore/layout.h"

#include "base/error.h"

namespace bm::restore {

Result<Layout> ParseLayout(std::string_view metadata) {
  auto layout = json::Parse<Layout>(metadata);
  if (!layout) return Wrapf(layout.error(), "image metadata: {}", layout.error());
  if (layout->Disk.Size <= 0) return Error::New("the image does not record its disk size");
  if (layout->Disk.LogicalSectorSize == 0) layout->Disk.LogicalSectorSize = 512;
  return layout;
}

}  // namespace bm::restore
