#pragma once
// One-line rendering of log messages: whatever a message holds, it stays on
// its line and cannot reorder or hide the text around it.

#include <string>
#include <string_view>

namespace bm::oneline {

// The text unchanged when it holds no control, bidirectional-formatting,
// line-separator or byte-order-mark character; otherwise rebuilt with LF, CR
// and tab as \n, \r, \t, the other such characters as \uXXXX, and invalid
// UTF-8 as U+FFFD.
std::string Of(std::string_view text);

}  // namespace bm::oneline
