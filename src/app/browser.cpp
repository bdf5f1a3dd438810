#include <algorithm>

#include "app/desktop.h"
#include "app/program_log.h"
#include "base/text.h"

namespace bm::app {

bool browsableAddress(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("/?#") == 0) return false;  // no host
  // Printable ASCII alone: no blank or control character (nor a Unicode one)
  // can split the shell's parameter, and no quote can close it.
  return std::all_of(url.begin(), url.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '"'; });
}

void logNotOpened(const std::string& url) {
  programLog().Printf("browser: not opening {}: not a plain https address", Quote(url));
}

void openBrowser(const std::string& url) {
  if (!browsableAddress(url)) return logNotOpened(url);
  shellOpen(url);
}

void openInExplorer(const std::string& path) { shellOpen(path); }

}  // namespace bm::app
