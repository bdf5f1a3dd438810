#include "winsys/file.h"

#include <array>
#include <utility>

namespace bm::winsys {

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // a caller who cares about the close's error calls Close first
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
#ifndef _WIN32
    rules_ = std::move(other.rules_);
#endif
  }
  return *this;
}

// A caller who cares about the close's error calls Close itself; here the
// file is only let go.
File::~File() { (void)Close(); }

Result<std::string> ReadWholeFile(std::string_view path) {
  auto file = File::Open(path);
  if (!file) return file.error();
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return bytes;
    bytes.append(buf.data(), *n);
  }
}

}  // namespace bm::winsys
