/*
 * Finds a function in a System32 library, which is not freed, so the pointer stays valid.
 */
#include "winsys/system_function_win.h"

namespace bm::winsys {

void* SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace bm::winsys
