#include <fmt/format.h>

#include <cstdio>

#include "app/args.h"
#include "app/commands.h"

int main(int argc, char** argv) {
  auto args = bm::app::programArgs(argc, argv);
  if (auto code = bm::app::runCommand(args, bm::app::programCommands())) return *code;
  fmt::print(stderr, "brindlemoor: the status window is not available in this build yet\n");
  return 1;
}
