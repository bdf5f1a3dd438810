#include <fmt/format.h>

#include <cstdio>

#include "app/desktop.h"

namespace bm::app {

int messageBox(void*, const std::string& text, const std::string& title, unsigned flags) {
  fmt::print(stderr, "{}: {}\n", title, text);
  // No one can answer in the terminal: a question is answered No, which
  // keeps whatever it was about.
  constexpr int kOK = 1, kNo = 7;
  return (flags & 0xF) == 4 ? kNo : kOK;
}

}  // namespace bm::app
