#pragma once
// Child processes: a prepared command, run with its standard output and
// standard error captured and its life bound to a Context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bm::winsys {

struct Command {
  std::string program;            // full path of the executable
  std::vector<std::string> args;  // without the program itself
  // Entries "NAME=value" added after the current environment; none inherits it unchanged.
  std::optional<std::vector<std::string>> extra_env;
  bool hidden = false;  // no window, no console (HiddenCmd)
};

struct RunResult {
  std::string out;
  std::string err;
  // Success, a start failure, "exit status N", or the context's error when
  // the child was killed because the context ended.
  Error error;
};

// Runs cmd until it exits and both streams are drained; when ctx ends first
// the child is killed and what it wrote so far is returned with ctx.Err().
RunResult Run(const Context& ctx, const Command& cmd);

// The command, marked to start with its window hidden and without a console.
Command HiddenCmd(Command cmd);

// The Windows folder as GetSystemWindowsDirectory reports it ("C:\\Windows");
// empty when it cannot be found.
std::string WindowsFolder();

// The full path of a file below the Windows system folder ("netsh.exe",
// "WindowsPowerShell\\v1.0\\powershell.exe"). When the folder cannot be
// found the path starts with "System32".
std::string System32(std::string_view name);

// Ties the process to this program's life: it is killed when the program
// ends, however it ends.
Error KillWithMe(uint32_t pid);

// The command line for program and args, quoted so that CommandLineToArgvW
// gives them back unchanged.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// base followed by extras; an extra replaces an earlier entry of the same
// name (compared without regard to case where the system does so).
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extras, bool fold_case);

}  // namespace bm::winsys
