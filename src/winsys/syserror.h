#pragma once
// Errors from the operating system's error codes: a Win32 error code on
// Windows, an errno value elsewhere, with the system's own message as the
// text. The one place where a code becomes an Error.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bm::winsys {

// The system's message for code. The calling thread's last error code is
// the same afterwards.
std::string SystemMessage(uint32_t code);
// The calling thread's last error code: GetLastError() on Windows, errno
// elsewhere. Read it right after the failed call.
uint32_t LastErrorCode();

// The identity of every error whose code says that nothing is at a path (or
// a folder on the way to it is missing); find it with Is().
extern const Error ErrNotFound;
// Whether code says so.
bool NotFoundCode(uint32_t code);

// The message alone.
Error SystemError(uint32_t code);
// "<what>: <message>", as in "pipe: Broken pipe".
Error SystemError(std::string_view what, uint32_t code);
// "<op> <path>: <message>", as in "open C:\x: The system cannot find the file specified."
Error PathError(std::string_view op, std::string_view path, uint32_t code);

// The same for the last error code of the calling thread.
inline Error LastError() { return SystemError(LastErrorCode()); }
inline Error LastError(std::string_view what) { return SystemError(what, LastErrorCode()); }
inline Error LastPathError(std::string_view op, std::string_view path) {
  return PathError(op, path, LastErrorCode());
}

}  // namespace bm::winsys
