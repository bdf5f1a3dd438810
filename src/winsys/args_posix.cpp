#include "winsys/args.h"

namespace bm::winsys {

std::vector<std::string> programArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// A Linux program always has its standard streams.
void useParentConsole() {}

}  // namespace bm::winsys
