#include "winsys/syserror.h"

namespace bm::winsys {

Error SystemError(uint32_t code) { return Error::New(SystemMessage(code)); }

Error SystemError(std::string_view what, uint32_t code) {
  return Errorf("{}: {}", what, SystemMessage(code));
}

Error PathError(std::string_view op, std::string_view path, uint32_t code) {
  return Errorf("{} {}: {}", op, path, SystemMessage(code));
}

}  // namespace bm::winsys
