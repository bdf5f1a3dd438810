#pragma once
// The status window's layout in layout units (1/96 inch), scaled to the
// system's DPI, and its fonts and controls.

#include <array>
#include <cstdint>
#include <functional>

namespace bm::app {

inline constexpr int kClientWidth = 540, kClientHeight = 260;
// Overlapped window with caption, system menu and minimise box: fixed size.
inline constexpr uint32_t kWindowStyle = 0x00CA0000;
// Every control: a visible child.
inline constexpr uint32_t kChildStyle = 0x50000000;

// The DPI to lay out for: the system's, or 96 when it reports none.
int layoutDpi(unsigned reported);
// A length in layout units at dpi, in pixels.
int scaled(int length, int dpi);
// The font height (negative: character height) of a size in points at dpi.
int fontHeight(int points, int dpi);

enum class Font { Title, Status, Small };
struct FontStyle {
  Font font;
  int points;
  int weight;
};
inline constexpr std::array<FontStyle, 3> kFonts{{
    {Font::Title, 18, 600},
    {Font::Status, 11, 400},
    {Font::Small, 9, 400},
}};

enum class Control { Title, Status, Progress, Hint, Close, Page };
struct ControlLayout {
  Control control;
  const char* window_class;
  const char* text;  // UTF-8; nullptr for none
  uint32_t style;    // besides kChildStyle
  int x, y, width, height;
  int id;
  Font font;
};
// In creation order, which is also the tab order.
inline constexpr std::array<ControlLayout, 6> kControls{{
    {Control::Title, "STATIC", "Brindlemoor", 0x80, 28, 22, 484, 34, 0, Font::Title},
    {Control::Status, "STATIC", "Starting\u2026", 0x80, 28, 64, 484, 46, 0, Font::Status},
    {Control::Progress, "msctls_progress32", nullptr, 0x08, 28, 116, 484, 6, 0, Font::Status},
    {Control::Hint, "STATIC",
     "Keep this window open until the USB stick is written. The steps are on your PC's page.", 0x80,
     28, 134, 484, 60, 0, Font::Small},
    {Control::Close, "BUTTON", "Close", 0x10000, 282, 204, 90, 34, 2, Font::Status},
    {Control::Page, "BUTTON", "Open my PC's page", 0x10001, 382, 204, 130, 34, 1, Font::Status},
}};
inline constexpr int kPageButton = 1, kCloseButton = 2;

// A text's size in pixels as the control draws it with its font.
struct TextSize {
  int width = 0, height = 0;
};
// Measures the control's current text: wrapped at wrap_width pixels for a
// label, on one line for a button (wrap_width 0).
using MeasureText = std::function<TextSize(Control, int wrap_width)>;

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};
struct Layout {
  std::array<PixelRect, kControls.size()> controls;  // in kControls' order
  int client_width = 0, client_height = 0;
  bool operator==(const Layout&) const = default;
};

// The window laid out in pixels at dpi for the texts its controls hold now,
// kControls' sizes being the least: a label grows downwards to hold its
// wrapped text and pushes what is below it, and the window's bottom, down; a
// button widens (and heightens) to hold its label with a margin. The buttons
// stand side by side at the right edge, the page button rightmost; when it is
// hidden (page_shown false) the close button stands there alone. When the
// buttons need more than the window's width, the window and its labels widen.
Layout layOut(int dpi, bool page_shown, const MeasureText& measure);

// Colours as the system takes them (0x00BBGGRR).
inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr uint32_t kHintColour = 0x5C5C5C;
inline constexpr uint32_t kTitleColour = 0x4D7A1F;
inline constexpr uint32_t kTextColour = 0x1F1F1F;

}  // namespace bm::app
