#include "marrowby/args.h"

#include <fmt/format.h>

#include "mrby/line_protocol.h"

namespace bm::marrowby {

Result<std::string> ParseArgs(std::span<const std::string> args) {
  if (args.size() != 2 || args[0] != mrby::kCaptureCommand || args[1].empty())
    return Errorf("expected exactly: {} PATH", mrby::kCaptureCommand);
  return args[1];
}

std::string Usage() {
  return fmt::format(
      "usage: marrowby {} PATH\n"
      "  Images this PC's system disk into the file PATH.\n",
      mrby::kCaptureCommand);
}

}  // namespace bm::marrowby
