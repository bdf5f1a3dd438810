#pragma once
// The program's own scripts that the fake powershell.exe answers from the
// simulated PC (BRINDLEMOOR_SIM). Each answer function looks at the whole
// decoded script: when it is the script it knows (compared with the
// program's text exactly), it writes the reply as PowerShell would and returns
// the exit code; for any other script it returns nothing.

#include <optional>
#include <string_view>

namespace bm::fakes {

// The PC facts script.
std::optional<int> AnswerFactsScript(std::string_view script);
// The ISO mount, dismount and editions scripts.
std::optional<int> AnswerDiskImageScript(std::string_view script);
// The stick's partition layout before a restart.
std::optional<int> AnswerStickLayoutScript(std::string_view script);
// The stick test's view of one disk.
std::optional<int> AnswerDiskViewScript(std::string_view script);

}  // namespace bm::fakes
