#pragma once
// The opener's steps that only the opener itself and its tests use.

#include <memory>
#include <string>
#include <string_view>

#include "app/oldfiles/pages.h"

namespace bm::app {

// The opener's record when a valid backup lies in bm-backup next to the
// program file at program; nullptr for the normal mode.
std::shared_ptr<oldFiles> oldFilesAt(std::string_view program);

// The folder to show on drive (a root, "F:\"): Users\<name> when exactly one
// folder of a person is in Users, else Users; the drive itself when Users
// cannot be listed.
std::string oldUserFolder(std::string_view drive);

}  // namespace bm::app
