#include "diag/cap.h"

#include <algorithm>

namespace bm::diag {

namespace {

// How far into the tail a line feed may be to start the answer after it.
constexpr size_t kLineSearch = 4096;

}  // namespace

Capped Cap(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view tail = text.substr(text.size() - limit);
  if (size_t lf = tail.substr(0, kLineSearch).find('\n'); lf != tail.npos)
    tail.remove_prefix(lf + 1);
  return {std::string(tail), true};
}

}  // namespace bm::diag
