#include "winsys/copy.h"

namespace bm::winsys {

// Windows has no copy between two open files; the bytes go through the buffer.
Result<size_t> FileTransfer::Step(std::span<char> buffer) { return throughBuffer(buffer); }

}  // namespace bm::winsys
