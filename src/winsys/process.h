#pragma once
// Child processes: a prepared command, run with its standard output and
// standard error captured and its life bound to a Context.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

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
  // The code the child ended with by itself; none when it did not start, was
  // killed or its code could not be read.
  std::optional<uint32_t> exit_code;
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

// The system half of Run, one for each build; Run itself binds the child to
// its Context and words the result.
namespace childproc {

// A started child with the read ends of its standard output and error.
class Child {
 public:
  virtual ~Child() = default;
  // Reads both streams until each reaches its end.
  virtual Error Drain(std::string& out, std::string& err) = 0;
  // Reads what is there of one stream, waiting for some; 0 at its end.
  // Drain and these are never used on the same child.
  virtual Result<size_t> ReadOut(std::span<char> buf) = 0;
  virtual Result<size_t> ReadErr(std::span<char> buf) = 0;
  // The child's process id.
  virtual uint32_t Pid() const = 0;
  // Ends the child at once; never called after Reap.
  virtual void Kill() = 0;
  // Waits until the child has exited, keeping its process id reserved.
  virtual void Wait() = 0;
  // Releases the exited child and gives its exit code, or an error when it
  // did not exit by itself or the code cannot be read.
  virtual Result<uint32_t> Reap() = 0;
};

// Starts cmd with its standard input empty and its standard output and error
// captured.
Result<std::unique_ptr<Child>> Start(const Command& cmd);

}  // namespace childproc

}  // namespace bm::winsys
