#pragma once
// The old-files opener: the program started next to a backup on the stick.

#include <memory>

namespace bm::app {

struct oldFiles;

// The opener's record when a valid backup lies next to the program file;
// nullptr for the normal mode.
std::shared_ptr<oldFiles> oldFilesHere();

}  // namespace bm::app
