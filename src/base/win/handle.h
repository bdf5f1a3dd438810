#pragma once
// An owned Windows handle, closed when the object goes. For _win.cpp files
// only (it includes the Windows headers).

#include "base/win/windows.h"

namespace bm::win {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Where a function that opens a handle writes it; the old one is closed.
  HANDLE* out() {
    reset();
    return &h_;
  }
  // Gives the handle up without closing it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

}  // namespace bm::win
