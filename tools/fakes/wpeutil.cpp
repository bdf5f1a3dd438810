// A stand-in for Windows PE's wpeutil.exe that changes nothing: it records its
// arguments, one line per run, as a Windows command line in wpeutil.log of
// the simulated PC (BRINDLEMOOR_SIM), or beside itself without one, and knows
// the one command the program gives:
//
//   wpeutil InitializeNetwork
//
// That one (the command word in any letter case, as the tool takes it) exits
// 0; anything else is refused with exit code 1.

#include <string>
#include <vector>

#include "base/text.h"
#include "run_log.h"

int main(int argc, char** argv) {
  constexpr std::string_view kPrefix = "wpeutil (fake)";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = bm::fakes::RecordRun(kPrefix, argv[0], "wpeutil.log", "wpeutil.exe", args);
  if (line.empty()) return 1;
  if (args.size() != 1 || !bm::EqualFold(args[0], "InitializeNetwork"))
    return bm::fakes::Refuse(kPrefix, "unknown command line " + line);
  return 0;
}
