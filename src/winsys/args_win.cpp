// Windows' own headers need windows.h first.
#include "base/win/windows.h"

#include <shellapi.h>

#include <cstdio>

#include "base/utf16.h"
#include "winsys/args.h"

namespace bm::winsys {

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

namespace {

bool hasHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

void useParentConsole() {
  const bool in = hasHandle(STD_INPUT_HANDLE), out = hasHandle(STD_OUTPUT_HANDLE),
             err = hasHandle(STD_ERROR_HANDLE);
  if (in && out && err) return;
  // Without a parent console the streams stay unconnected and what is
  // written to them is lost, as for any windowed program.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C streams are reopened in place, so std::cin and std::cout, which
  // write through them, follow. A stream that cannot be reopened stays as it
  // was; there is nowhere to say so.
  if (!in) (void)std::freopen("CONIN$", "r", stdin);
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace bm::winsys
