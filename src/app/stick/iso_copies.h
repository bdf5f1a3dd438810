#pragma once
// The private copies of a Windows download that stick jobs make in the data
// folder, and the removal of those that a job which did not end left behind.

#include <string>
#include <vector>

namespace bm::app {

// The paths of the private copies in dir: what is named stick*.iso there, in
// any letter case, but folders.
std::vector<std::string> privateCopies(const std::string& dir);

// Detaches and removes every private copy in the data folder, each logged.
// Windows cannot remove an attached copy, so a program that ended while its
// job had the copy attached leaves it there, attached, until this runs. Only
// while no stick job runs: a running job's copy is one of them.
void removeLeftoverCopies();

}  // namespace bm::app
