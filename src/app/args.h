#pragma once
#include <string>
#include <vector>

namespace bm::app {

// The words after the program's path, in UTF-8.
std::vector<std::string> programArgs(int argc, char** argv);

}  // namespace bm::app
