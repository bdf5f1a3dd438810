#include "run_log.h"

#include <cstdio>
#include <filesystem>

#include "winsys/process.h"
#include "winsys/sim/sim.h"

namespace bm::fakes {

namespace fs = std::filesystem;

int Refuse(std::string_view prefix, std::string_view message) {
  std::string line = std::string(prefix) + ": " + std::string(message) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

std::string RecordRun(std::string_view prefix, const char* argv0, std::string_view log_name,
                      std::string_view tool, const std::vector<std::string>& args) {
  fs::path log = winsys::sim::Root();
  if (log.empty()) log = fs::absolute(fs::path(argv0)).parent_path();
  log /= log_name;
  std::string line = winsys::WindowsCommandLine(tool, args);
  FILE* f = std::fopen(log.string().c_str(), "ab");
  bool recorded = f != nullptr;
  if (f) {
    const std::string text = line + "\n";
    recorded = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered text may fail to reach the disk only then.
    recorded = std::fclose(f) == 0 && recorded;
  }
  if (recorded) return line;
  (void)Refuse(prefix, "cannot record into " + log.string());
  return {};
}

}  // namespace bm::fakes
