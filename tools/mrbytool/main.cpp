// mrbytool: makes, verifies and converts .mrby disk images from the command
// line, over the same libraries that the program uses.

#include <fmt/format.h>

#include <cstdio>

#include "mrbytool/args.h"
#include "mrbytool/commands.h"
#include "winsys/args.h"
#include "winsys/interrupt.h"

int main(int argc, char** argv) {
  using namespace bm::mrbytool;
  auto args = ParseArgs(bm::winsys::programArgs(argc, argv));
  if (!args) {
    fmt::print(stderr, "mrbytool: {}\n{}", args.error(), Usage());
    return 2;
  }
  auto [ctx, cancel] = bm::WithCancel(bm::Context::Background());
  bm::Error err;
  bool interrupted = false;
  {
    bm::winsys::CancelOnInterrupt interrupt(cancel);
    err = Run(ctx, *args, stdout, stderr);
    interrupted = interrupt.Interrupted();
  }
  std::fflush(stdout);
  if (!err) return 0;
  if (interrupted && err.Is(bm::Canceled))
    fmt::print(stderr, "mrbytool: interrupted\n");
  else
    fmt::print(stderr, "mrbytool: {}\n", err);
  return 1;
}
