#pragma once
// Windows functions looked up by name on first use, from libraries loaded
// from the Windows system folder only. Included by _win.cpp files only.

#include "base/win/windows.h"

namespace bm::winsys {

// The function, or nullptr when the library or the function is missing.
void* SystemFunction(const wchar_t* library, const char* name);

// The function as type F, looked up once per F and name (the lookup is safe
// when threads race for it).
template <class F, const char* Name>
F BoundFunction(const wchar_t* library) {
  static const F fn = reinterpret_cast<F>(SystemFunction(library, Name));
  return fn;
}

}  // namespace bm::winsys
