#include "winsys/copy.h"

namespace bm::winsys {

Result<FileTransfer> FileTransfer::Open(std::string_view source, std::string_view destination) {
  auto in = File::Open(source);
  if (!in) return in.error();
  auto out = File::Create(destination);
  if (!out) return out.error();
  return FileTransfer(std::move(*in), std::move(*out), std::string(destination));
}

// Windows has no copy between two open files; the bytes go through the buffer.
Result<size_t> FileTransfer::Step(std::span<char> buffer) {
  auto n = in_.Read(buffer.data(), buffer.size());
  if (!n || *n == 0) return n;
  if (Error e = out_.Write({buffer.data(), *n})) return e;
  return *n;
}

}  // namespace bm::winsys
