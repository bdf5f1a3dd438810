/*
 * Gives errno values their message text and picks out the two that mean nothing is at a path.
 */
#include <cerrno>
#include <system_error>

#include "winsys/syserror.h"

namespace bm::winsys {

std::string SystemMessage(uint32_t code) {
  return std::generic_category().message(static_cast<int>(code));
}

bool NotFoundCode(uint32_t code) { return code == ENOENT || code == ENOTDIR; }

uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }

}  // namespace bm::winsys
