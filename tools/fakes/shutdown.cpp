// A stand-in for shutdown.exe that never shuts anything down: it records its
// arguments, one line per run, as a Windows command line in shutdown.log of
// the simulated PC (BRINDLEMOOR_SIM), or beside itself without one, and knows
// the one command the program gives:
//
//   shutdown /r /t <seconds> /d p:4:1 /c <comment>
//
// That one exits 0; anything else is refused with exit code 1.

#include <string>
#include <string_view>
#include <vector>

#include "run_log.h"

namespace {

constexpr std::string_view kPrefix = "shutdown (fake)";
// What Windows accepts for /t and /c.
constexpr long kMaxDelay = 315360000;
constexpr size_t kMaxComment = 512;

int refuse(std::string_view message) { return bm::fakes::Refuse(kPrefix, message); }

bool delay(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return false;
  return std::stol(std::string(text)) <= kMaxDelay;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = bm::fakes::RecordRun(kPrefix, argv[0], "shutdown.log", "shutdown.exe", args);
  if (line.empty()) return 1;

  if (args.size() != 7 || args[0] != "/r" || args[1] != "/t" || !delay(args[2]) ||
      args[3] != "/d" || args[4] != "p:4:1" || args[5] != "/c")
    return refuse("unknown command line " + line);
  if (args[6].empty() || args[6].size() > kMaxComment)
    return refuse("the comment must have 1 to 512 characters");
  return 0;
}
