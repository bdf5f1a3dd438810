#pragma once
// The operating system's own message for one of its error codes: a Win32
// error code on Windows, an errno value elsewhere.

#include <cstdint>
#include <string>

namespace bm::winsys {

std::string SystemMessage(uint32_t code);

}  // namespace bm::winsys
