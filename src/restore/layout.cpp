#include "restore/layout.h"

#include <algorithm>

#include "base/error.h"

namespace bm::restore {

Result<Layout> ParseLayout(std::string_view metadata) {
  auto layout = json::Parse<Layout>(metadata);
  if (!layout) return Wrapf(layout.error(), "image metadata: {}", layout.error());
  if (layout->Disk.Size <= 0) return Error::New("the image does not record its disk size");
  layout->Disk.SectorSize = std::max(layout->Disk.SectorSize, kDefaultSectorSize);
  return layout;
}

}  // namespace bm::restore
