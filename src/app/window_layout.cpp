#include "app/window_layout.h"

namespace bm::app {

int layoutDpi(unsigned reported) { return reported == 0 ? 96 : static_cast<int>(reported); }

int scaled(int length, int dpi) { return length * dpi / 96; }

int fontHeight(int points, int dpi) { return -((points * dpi + 36) / 72); }

}  // namespace bm::app
