// Windows' own headers need windows.h first.
#include "base/win/windows.h"

#include <shellapi.h>

#include "app/args.h"
#include "base/utf16.h"

namespace bm::app {

// argv holds the command line in the ANSI code page; the wide command line
// keeps every character.
std::vector<std::string> programArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!words) return out;
  for (int i = 1; i < n; i++) out.push_back(FromWide(words[i]));
  LocalFree(words);
  return out;
}

}  // namespace bm::app
