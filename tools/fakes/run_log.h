#pragma once
// The record of the fakes that only note what they were asked: one line per
// run, the arguments as a Windows command line behind the tool's name.

#include <string>
#include <string_view>
#include <vector>

namespace bm::fakes {

// Appends the line to log_name in the simulated PC's folder (BRINDLEMOOR_SIM),
// or beside the fake (argv0) without one. Returns the line without its line
// end, or an empty text when it could not be recorded; the reason then went
// to standard error behind "<prefix>: ".
std::string RecordRun(std::string_view prefix, const char* argv0, std::string_view log_name,
                      std::string_view tool, const std::vector<std::string>& args);

// Writes "<prefix>: <message>" and CR LF to standard error and gives the exit
// code of a refusal, 1.
int Refuse(std::string_view prefix, std::string_view message);

}  // namespace bm::fakes
