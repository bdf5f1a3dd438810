#include "mrby/mrby.h"
#include "mrby/stream.h"
#include "winsys/file.h"

namespace bm::mrby {

Result<std::string> ReadMetadata(std::string_view path) {
  auto f = winsys::File::Open(path);
  if (!f) return f.error();
  Source in(*f, 64 << 10);
  auto h = ReadHeader(in, nullptr);
  if (!h) return h.error();
  return std::move(h->Metadata);
}

}  // namespace bm::mrby
