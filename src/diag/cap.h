#pragma once
// Cutting a long diagnostic answer down to its end.

#include <cstddef>
#include <string>
#include <string_view>

namespace bm::diag {

struct Capped {
  std::string text;
  bool cut = false;  // the text was shortened
};

// The text itself when it is at most limit bytes long; otherwise its last
// limit bytes, starting at a whole line when one begins early enough.
Capped Cap(std::string_view text, size_t limit);

}  // namespace bm::diag
