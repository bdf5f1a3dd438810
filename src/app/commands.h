#pragma once
// The command table: the first command-line word picks a console command of
// the stick or the stick test; anything else starts the windowed program.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bm::app {

// Exit code of a command line that does not fit its command.
inline constexpr int kUsageExit = 2;

// The functions the table runs; each returns the process exit code.
struct Commands {
  std::function<int(const std::string& target, const std::string& batch)> peDisk;
  std::function<int(const std::string& address_file, const std::string& stage,
                    std::chrono::nanoseconds retry, const std::string& disk)>
      peReport;
  std::function<int(const std::string& target, const std::string& batch,
                    const std::string& confirm)>
      peNewDisk;
  std::function<int(const std::string& target, const std::string& batch)> peHasBackup;
  std::function<int(const std::string& backup_json, int disk, const std::string& batch)> peRestore;
  std::function<int(const std::vector<std::string>& args)> usbTest;
};

// The command word as the table knows it: leading "-" and "/" removed, lower case.
std::string normalizeCommand(const std::string& word);

// Runs the command that args (the words after the program's path) name and
// returns its exit code, or nothing when the windowed program should start.
std::optional<int> runCommand(std::span<const std::string> args, const Commands& commands);

// A decimal number: an optional sign and digits that fit 64 bits, nothing else.
std::optional<long long> parseDecimal(const std::string& text);

// The commands of this build.
Commands programCommands();

}  // namespace bm::app
