#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "app/start.h"
#include "base/context.h"
#include "pe/pe_disk.h"
#include "pe/report.h"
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
      .peDisk = pe::peDisk,
      .peReport =
          [](const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry,
             const std::string& disk) { return pe::peReport(address_file, stage, retry, disk); },
      .peNewDisk =
          [](const std::string& target, const std::string& batch, const std::string& word) {
            return pe::peNewDisk(target, batch, word, confirmDigest(), std::cin, std::cout);
          },
      .peHasBackup = pe::peHasBackup,
      .peRestore =
          [](const std::string& backup_json, int disk, const std::string& batch) {
            return pe::peRestore(Context::Background(), backup_json, disk, batch, std::cout);
          },
      .usbTest = [](const std::vector<std::string>&) { return notBuilt("usbtest"); },
  };
}

}  // namespace bm::app
