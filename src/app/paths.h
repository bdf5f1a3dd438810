#pragma once
// Where the program keeps its files on the PC.

#include <string>
#include <string_view>

namespace bm::app {

// The data folder: "ProgramData" (or C:\ProgramData when that is empty)
// joined with "Brindlemoor".
std::string dataDir();
std::string dataDirFrom(std::string_view program_data);
// The agent's state file in the data folder.
std::string statePath();

}  // namespace bm::app
