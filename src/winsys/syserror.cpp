/*
 * Turns an operating system code into an Error that carries the system's message, alone or after a
 * prefix. Each function passes its text and the code through withCode, so Is() finds ErrNotFound
 * whatever the wording.
 */
#include "winsys/syserror.h"

namespace bm::winsys {

const Error ErrNotFound = Error::New("not found");

namespace {

// The text, carrying ErrNotFound's identity when the code says so.
Error withCode(std::string text, uint32_t code) {
  if (NotFoundCode(code)) return Error::Wrap(std::move(text), ErrNotFound);
  return Error::New(std::move(text));
}

}  // namespace

Error SystemError(uint32_t code) { return withCode(SystemMessage(code), code); }

Error SystemError(std::string_view what, uint32_t code) {
  return withCode(fmt::format("{}: {}", what, SystemMessage(code)), code);
}

Error PathError(std::string_view op, std::string_view path, uint32_t code) {
  return withCode(fmt::format("{} {}: {}", op, path, SystemMessage(code)), code);
}

}  // namespace bm::winsys
