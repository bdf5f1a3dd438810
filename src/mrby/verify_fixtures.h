#pragma once
// What the tests of the pipeline and of the format checks share: an image in
// memory verified, optionally into a writer.

#include <cstdint>
#include <string>

#include "mrby/mrby.h"
#include "testing/image_fixtures.h"

namespace bm::mrby::testimage {

// Where the first record of an image built with the default metadata starts:
// after the header and "{}".
inline constexpr int64_t kFirst = 18;

// Keeps the manifest when it writes, as a caller that writes the image would.
inline Result<VerifyResult> Check(const std::string& image, int64_t size, io::WriterAt* w = nullptr,
                                  const Progress& progress = {}) {
  MemReader r(image, 4096);
  return VerifyStreamTo(Context::Background(), r, size,
                        {.Open = WriteTo(w), .KeepManifest = w != nullptr, .OnProgress = progress});
}

inline Result<VerifyResult> Check(const std::string& image, io::WriterAt* w = nullptr) {
  return Check(image, static_cast<int64_t>(image.size()), w);
}

}  // namespace bm::mrby::testimage
