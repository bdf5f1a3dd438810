#include "winsys/line_process.h"

namespace bm::winsys {

// Any file can be started on Windows.
Error MakeRunnable(std::string_view) { return {}; }

}  // namespace bm::winsys
