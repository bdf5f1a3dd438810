#pragma once
// The program's command line and, for its console commands, the console.

#include <string>
#include <vector>

namespace bm::winsys {

// The words after the program's path, in UTF-8.
std::vector<std::string> programArgs(int argc, char** argv);

// Connects the standard streams that have no handle to the console of the
// process that started this one. The Windows program is built as a windowed
// program, which a console gives no standard handles; streams redirected to
// files or pipes are kept. Without a parent console, and in the Linux build,
// nothing changes.
void useParentConsole();

}  // namespace bm::winsys
