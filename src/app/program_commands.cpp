#include <iostream>

#include "app/commands.h"
#include "app/start.h"
#include "app/usbtest/stick_check.h"
#include "base/context.h"
#include "pe/pe_disk.h"
#include "pe/report.h"
#include "pe/restore.h"

namespace bm::app {

Commands programCommands() {
  return Commands{
      .peDisk = pe::peDisk,
      .peReport =
          [](const std::string& address_file, const std::string& stage,
             std::chrono::nanoseconds retry,
             const std::string& disk) { return pe::peReport(address_file, stage, retry, disk); },
      .peNewDisk =
          [](const std::string& target, const std::string& batch, const std::string& word) {
            // The digest is fetched when the command runs, not when the table is built.
            return pe::peNewDisk(target, batch, word, confirmDigest(), std::cin, std::cout);
          },
      .peHasBackup = pe::peHasBackup,
      .peRestore =
          [](const std::string& backup_json, int disk, const std::string& batch) {
            return pe::peRestore(Context::Background(), backup_json, disk, batch, std::cout);
          },
      .usbTest = [](const std::vector<std::string>& words) { return usbTest(words); },
  };
}

}  // namespace bm::app
