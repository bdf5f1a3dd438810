#pragma once
// The program's own scripts that the fake powershell.exe answers from the
// simulated PC (BRINDLEMOOR_SIM). Each answer function looks at the whole
// decoded script: when it is the script it knows (compared with the
// program's text exactly), it writes the reply as PowerShell would and returns
// the exit code; for any other script it returns nothing.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace bm::fakes {

// Says message on standard error as the fake's own refusal and gives the
// exit code of a failed script.
inline int ScriptFailure(std::string_view message) {
  std::string line = "powershell (fake): " + std::string(message) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// The PC facts script.
std::optional<int> AnswerFactsScript(std::string_view script);
// The ISO mount, dismount and editions scripts.
std::optional<int> AnswerDiskImageScript(std::string_view script);
// The stick's partition layout before a restart.
std::optional<int> AnswerStickLayoutScript(std::string_view script);
// The stick test's view of one disk.
std::optional<int> AnswerDiskViewScript(std::string_view script);

}  // namespace bm::fakes
