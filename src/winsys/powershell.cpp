/*
 * Runs a script by handing its encoded text to powershell.exe as an argument, then gathers output
 * and error into one result. ReplyLine is the separate second step, which picks the answer out of
 * that output.
 */
#include "winsys/powershell.h"

#include "base/base64.h"
#include "base/text.h"
#include "base/utf16.h"
#include "winsys/process.h"

namespace bm::winsys {

std::vector<std::string> PowerShellArgs(std::string_view script) {
  return {"-NoLogo",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-EncodedCommand",
          base64::Encode(ToUTF16LE(script))};
}

ScriptResult PowerShell(const Context& ctx, std::string_view script,
                        std::optional<std::vector<std::string>> extra_env) {
  Command cmd{.program = System32("WindowsPowerShell\\v1.0\\powershell.exe"),
              .args = PowerShellArgs(script),
              .extra_env = std::move(extra_env)};
  RunResult run = Run(ctx, HiddenCmd(std::move(cmd)));
  ScriptResult r{.output = std::move(run.out), .error = {}};
  // The cause is wrapped as well as printed, so callers can still test for a cancelled or expired
  // context.
  if (run.error)
    r.error = Wrapf(run.error, "powershell: {}: {} {}", run.error, TrimSpace(r.output),
                    TrimSpace(run.err));
  return r;
}

std::string ReplyLine(std::string_view output, const std::vector<std::string>& prefixes) {
  size_t start = 0;
  // At start == output.size() one last empty line is examined; the next start lies past the end
  // and stops the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    for (const auto& p : prefixes)
      if (line.starts_with(p)) return std::string(line);
    start = end + 1;
  }
  return "";
}

}  // namespace bm::winsys
