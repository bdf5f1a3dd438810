#include "app/window_layout.h"

#include <algorithm>
#include <string_view>

namespace bm::app {

int layoutDpi(unsigned reported) { return reported == 0 ? 96 : static_cast<int>(reported); }

int scaled(int length, int dpi) { return length * dpi / 96; }

int fontHeight(int points, int dpi) { return -((points * dpi + 36) / 72); }

namespace {

// The room around a button's label, each side, in layout units: the frame
// and the focus rectangle.
constexpr int kButtonPadX = 8, kButtonPadY = 6;

const ControlLayout& at(Control c) { return kControls[static_cast<size_t>(c)]; }

}  // namespace

Layout layOut(int dpi, bool page_shown, const MeasureText& measure) {
  Layout l;
  const ControlLayout &close = at(Control::Close), &page = at(Control::Page);
  // The buttons first: their row may widen the window, which widens the
  // labels and so changes how their texts wrap.
  // A button's size: its least, or what its label needs with the room around
  // it. A hidden one keeps its least width and adds nothing to the row's
  // height; its label is not measured.
  struct Size {
    int width, height;
  };
  auto buttonSize = [&](const ControlLayout& c, bool shown) -> Size {
    const Size least{scaled(c.width, dpi), scaled(c.height, dpi)};
    if (!shown) return {least.width, 0};
    TextSize text = measure(c.control, 0);
    return {std::max(least.width, text.width + 2 * scaled(kButtonPadX, dpi)),
            std::max(least.height, text.height + 2 * scaled(kButtonPadY, dpi))};
  };
  const Size close_size = buttonSize(close, true), page_size = buttonSize(page, page_shown);
  const int close_width = close_size.width, page_width = page_size.width;
  const int button_height = std::max(close_size.height, page_size.height);
  // Today's gap between the buttons and margin to their right.
  const int gap = scaled(page.x - close.x - close.width, dpi);
  const int right_margin = scaled(kClientWidth - page.x - page.width, dpi);
  const int left_margin = scaled(at(Control::Title).x, dpi);
  const int row = page_shown ? close_width + gap + page_width : close_width;
  l.client_width = std::max(scaled(kClientWidth, dpi), left_margin + row + right_margin);
  const int widen = l.client_width - scaled(kClientWidth, dpi);

  // From the top down, each control moved down by what those above it grew.
  int shift = 0;
  for (size_t i = 0; i < kControls.size(); i++) {
    const ControlLayout& c = kControls[i];
    PixelRect& r = l.controls[i];
    r.y = scaled(c.y, dpi) + shift;
    if (c.control == Control::Close || c.control == Control::Page) continue;
    r.x = scaled(c.x, dpi);
    r.width = scaled(c.width, dpi) + widen;
    r.height = scaled(c.height, dpi);
    if (std::string_view(c.window_class) == "STATIC")
      r.height = std::max(r.height, measure(c.control, r.width).height);
    shift += r.height - scaled(c.height, dpi);
  }
  // Each button moved left by what it and those to its right grew, so that
  // the buttons stand where they always did when nothing grew.
  PixelRect& p = l.controls[static_cast<size_t>(Control::Page)];
  PixelRect& q = l.controls[static_cast<size_t>(Control::Close)];
  const int right = scaled(page.x, dpi) + scaled(page.width, dpi) + widen;
  p = {right - page_width, p.y, page_width, button_height};
  const int close_right =
      page_shown ? scaled(close.x, dpi) + scaled(close.width, dpi) + (p.x - scaled(page.x, dpi))
                 : right;
  q = {close_right - close_width, q.y, close_width, button_height};
  shift += button_height - scaled(close.height, dpi);
  l.client_height = scaled(kClientHeight, dpi) + shift;
  return l;
}

}  // namespace bm::app
