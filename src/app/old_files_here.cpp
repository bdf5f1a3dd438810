#include "app/old_files.h"

namespace bm::app {

// The old-files mode comes later. Until then no backup is looked for and
// none is found, so the program always starts in its normal mode.
std::shared_ptr<oldFiles> oldFilesHere() { return nullptr; }

}  // namespace bm::app
