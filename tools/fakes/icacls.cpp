// A stand-in for icacls.exe that changes nothing (the simulated PC keeps no
// access lists): it records its arguments, one line per run, as a Windows
// command line in icacls.log of the simulated PC (BRINDLEMOOR_SIM), or beside
// itself without one, and knows the one grant the program gives:
//
//   icacls <folder> /grant *S-1-5-4:(OI)(CI)RX /C /Q
//
// (switches in any letter case). For a folder that exists it prints what
// icacls prints quietly and exits 0; for a missing one it says so and exits
// 2, as icacls does. Anything else is refused with exit code 1.

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "run_log.h"
#include "winsys/folders.h"

int main(int argc, char** argv) {
  constexpr std::string_view kPrefix = "icacls (fake)";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = bm::fakes::RecordRun(kPrefix, argv[0], "icacls.log", "icacls.exe", args);
  if (line.empty()) return 1;
  const bool known = args.size() == 5 && bm::EqualFold(args[1], "/grant") &&
                     args[2] == "*S-1-5-4:(OI)(CI)RX" && bm::EqualFold(args[3], "/C") &&
                     bm::EqualFold(args[4], "/Q");
  if (!known) return bm::fakes::Refuse(kPrefix, "unknown command line " + line);
  if (!bm::winsys::ListFolder(args[0])) {
    std::printf("%s: The system cannot find the file specified.\r\n", args[0].c_str());
    std::printf("Successfully processed 0 files; Failed processing 1 files\r\n");
    return 2;
  }
  std::printf("Successfully processed 1 files; Failed processing 0 files\r\n");
  return 0;
}
