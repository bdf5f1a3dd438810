/*
 * Reads the elevation flag from the process's own access token; a token that cannot be opened or
 * queried means not elevated.
 */
#include "app/desktop.h"
#include "base/win/windows.h"

namespace bm::app {

bool processElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace bm::app
