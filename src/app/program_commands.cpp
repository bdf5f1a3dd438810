#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "base/context.h"
#include "pe/restore.h"

namespace bm::app {

namespace {

// A command whose work is not part of this build yet: it says so and fails,
// rather than pretending to have done something.
int notBuilt(const char* word) {
  fmt::print(stderr, "brindlemoor: the {} command is not available in this build yet\n", word);
  return 1;
}

}  // namespace

Commands programCommands() {
  return Commands{
      .peDisk = [](const std::string&, const std::string&) { return notBuilt("pe-disk"); },
      .peReport = [](const std::string&, const std::string&, std::chrono::nanoseconds,
                     const std::string&) { return notBuilt("pe-report"); },
      .peNewDisk = [](const std::string&, const std::string&,
                      const std::string&) { return notBuilt("pe-newdisk"); },
      .peHasBackup = pe::peHasBackup,
      .peRestore =
          [](const std::string& backup_json, int disk, const std::string& batch) {
            return pe::peRestore(Context::Background(), backup_json, disk, batch, std::cout);
          },
      .usbTest = [](const std::vector<std::string>&) { return notBuilt("usbtest"); },
  };
}

}  // namespace bm::app
