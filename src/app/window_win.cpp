// The status window: one window with the product name, the status line, a
// marquee while busy, a hint and two buttons, of fixed size but for texts
// that need more room in the font and DPI at hand (window_layout.h). Its
// functions are bound by name on first use, so that nothing of the window is
// needed at load.

#include <memory>
#include <optional>
#include <string>

#include "app/desktop.h"
#include "app/paths.h"
#include "app/program_log.h"
#include "app/start.h"
#include "app/status.h"
#include "app/stick/stick_job.h"
#include "app/ui.h"
#include "app/window.h"
#include "app/window_layout.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/log.h"
#include "winsys/secure_dir.h"
#include "winsys/system_function_win.h"

#include <commctrl.h>

namespace bm::app {

namespace {

template <class F>
F bind(const wchar_t* library, const char* name) {
  return reinterpret_cast<F>(winsys::SystemFunction(library, name));
}

#define BM_USER32(name) decltype(&::name) name = bind<decltype(&::name)>(L"user32.dll", #name)
#define BM_GDI32(name) decltype(&::name) name = bind<decltype(&::name)>(L"gdi32.dll", #name)

// The window's system functions, looked up together on first use.
struct WindowFunctions {
  BM_USER32(RegisterClassExW);
  BM_USER32(CreateWindowExW);
  BM_USER32(DefWindowProcW);
  BM_USER32(DestroyWindow);
  BM_USER32(PostQuitMessage);
  BM_USER32(GetMessageW);
  BM_USER32(IsDialogMessageW);
  BM_USER32(TranslateMessage);
  BM_USER32(DispatchMessageW);
  BM_USER32(SetTimer);
  BM_USER32(ShowWindow);
  BM_USER32(SendMessageW);
  BM_USER32(EnableWindow);
  BM_USER32(SetWindowTextW);
  BM_USER32(LoadIconW);
  BM_USER32(LoadCursorW);
  BM_USER32(GetSystemMetrics);
  BM_USER32(AdjustWindowRect);
  BM_USER32(GetDpiForSystem);
  BM_USER32(SetWindowPos);
  BM_USER32(GetWindowLongW);
  BM_USER32(GetWindowTextLengthW);
  BM_USER32(GetWindowTextW);
  BM_USER32(GetDC);
  BM_USER32(ReleaseDC);
  BM_USER32(DrawTextW);
  BM_USER32(RedrawWindow);
  BM_GDI32(CreateFontW);
  BM_GDI32(CreateSolidBrush);
  BM_GDI32(DeleteObject);
  BM_GDI32(SetBkColor);
  BM_GDI32(SetTextColor);
  BM_GDI32(SelectObject);
  decltype(&::InitCommonControlsEx) InitCommonControlsEx =
      bind<decltype(&::InitCommonControlsEx)>(L"comctl32.dll", "InitCommonControlsEx");

  // Everything but the DPI query, which has a fallback.
  bool complete() const {
    return RegisterClassExW && CreateWindowExW && DefWindowProcW && DestroyWindow &&
           PostQuitMessage && GetMessageW && IsDialogMessageW && TranslateMessage &&
           DispatchMessageW && SetTimer && ShowWindow && SendMessageW && EnableWindow &&
           SetWindowTextW && LoadIconW && LoadCursorW && GetSystemMetrics && AdjustWindowRect &&
           CreateFontW && CreateSolidBrush && DeleteObject && SetBkColor && SetTextColor &&
           InitCommonControlsEx && SetWindowPos && GetWindowLongW && GetWindowTextLengthW &&
           GetWindowTextW && GetDC && ReleaseDC && DrawTextW && SelectObject && RedrawWindow;
  }
};

#undef BM_USER32
#undef BM_GDI32

const WindowFunctions& fns() {
  static const WindowFunctions bound;
  return bound;
}

constexpr UINT kMarquee = 1034;  // PBM_SETMARQUEE
constexpr UINT_PTR kTimer = 1;

// The window's own items; used by the window's thread only.
struct Window {
  std::shared_ptr<oldFiles> old;
  HWND main = nullptr;
  HWND controls[kControls.size()] = {};
  HBRUSH white = nullptr;
  HFONT fonts[kFonts.size()] = {};
  Shown shown;
  OldShown old_shown;
  int dpi = 96;
  std::optional<Layout> layout;  // as last applied

  HWND control(Control c) const { return controls[static_cast<int>(c)]; }

  ~Window() {
    for (HFONT f : fonts)
      if (f) fns().DeleteObject(f);
    if (white) fns().DeleteObject(white);
  }
};
Window* window = nullptr;

}  // namespace

void setText(HWND control, const std::string& text) {
  fns().SetWindowTextW(control, ToWide(text).c_str());
}
void show(HWND control, bool visible) { fns().ShowWindow(control, visible ? SW_SHOW : SW_HIDE); }
LRESULT send(HWND control, UINT message, WPARAM first, LPARAM second) {
  return fns().SendMessageW(control, message, first, second);
}
void enable(HWND control, bool on) { fns().EnableWindow(control, on ? TRUE : FALSE); }

namespace {

class WindowControls : public StatusControls {
 public:
  explicit WindowControls(const Window& w) : w_(w) {}
  void setStatusText(const std::string& text) override {
    setText(w_.control(Control::Status), text);
  }
  void setBusy(bool busy) override {
    HWND bar = w_.control(Control::Progress);
    show(bar, busy);
    send(bar, kMarquee, busy ? TRUE : FALSE, 30);
  }
  void enablePage(bool on) override { enable(w_.control(Control::Page), on); }
  void openPage(const std::string& url) override { openBrowser(url); }

 private:
  const Window& w_;
};

// The same controls serve the old-files pages: the status label carries the
// body, the hint the note, and the two buttons the page's labels.
class OldWindowControls : public OldControls {
 public:
  explicit OldWindowControls(const Window& w) : w_(w) {}
  void setText(OldText which, const std::string& text) override {
    // The window's setText, which this member hides.
    app::setText(control(which), text);
  }
  void showPrimary(bool shown, bool enabled) override {
    show(w_.control(Control::Page), shown);
    enable(w_.control(Control::Page), enabled);
  }
  void setBusy(bool busy) override {
    HWND bar = w_.control(Control::Progress);
    show(bar, busy);
    send(bar, kMarquee, busy ? TRUE : FALSE, 30);
  }

 private:
  HWND control(OldText which) const {
    switch (which) {
      case OldText::Title: return w_.control(Control::Title);
      case OldText::Body: return w_.control(Control::Status);
      case OldText::Note: return w_.control(Control::Hint);
      case OldText::Primary: return w_.control(Control::Page);
      case OldText::Secondary: return w_.control(Control::Close);
    }
    return nullptr;
  }
  const Window& w_;
};

// The control's text as it draws it with its font: labels wrapped at
// wrap_width, without prefix characters (SS_NOPREFIX); buttons on one line.
TextSize measure(const Window& w, Control which, int wrap_width) {
  const WindowFunctions& f = fns();
  const auto i = static_cast<size_t>(which);
  HWND control = w.controls[i];
  const int length = f.GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = f.GetWindowTextW(control, text.data(), length + 1);
  if (got <= 0) return {};
  HDC dc = f.GetDC(control);
  if (!dc) return {};  // measured as nothing: the control keeps its least size
  HGDIOBJ before = f.SelectObject(dc, w.fonts[static_cast<int>(kControls[i].font)]);
  RECT r{0, 0, wrap_width > 0 ? wrap_width : 0, 0};
  UINT flags = DT_CALCRECT | DT_EXPANDTABS;
  flags |= wrap_width > 0 ? DT_WORDBREAK | DT_NOPREFIX : DT_SINGLELINE;
  f.DrawTextW(dc, text.c_str(), got, &r, flags);
  f.SelectObject(dc, before);
  f.ReleaseDC(control, dc);
  return {static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top)};
}

// Fits the controls and the window to the texts they hold now; moves nothing
// when that is how they stand already. The first time, before the window is
// shown, it is centred on the screen as it will be shown.
void layOutWindow(Window& w) {
  const WindowFunctions& f = fns();
  const bool page_shown = (f.GetWindowLongW(w.control(Control::Page), GWL_STYLE) & WS_VISIBLE) != 0;
  Layout l = layOut(w.dpi, page_shown,
                    [&w](Control c, int wrap_width) { return measure(w, c, wrap_width); });
  if (w.layout == l) return;
  for (size_t i = 0; i < kControls.size(); i++) {
    const PixelRect& r = l.controls[i];
    f.SetWindowPos(w.controls[i], nullptr, r.x, r.y, r.width, r.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT outer{0, 0, l.client_width, l.client_height};
  f.AdjustWindowRect(&outer, kWindowStyle, FALSE);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  int x = 0, y = 0;
  if (w.layout) {
    flags |= SWP_NOMOVE;
  } else {
    x = (f.GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    y = (f.GetSystemMetrics(SM_CYSCREEN) - height) / 3;
  }
  f.SetWindowPos(w.main, nullptr, x, y, width, height, flags);
  f.RedrawWindow(w.main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  w.layout = l;
}

}  // namespace

void refresh() {
  if (!window) return;
  if (window->old) {
    OldWindowControls controls(*window);
    refreshOld(*window->old, window->old_shown, controls);
  } else {
    WindowControls controls(*window);
    applyStatus(current(), window->shown, controls);
  }
  layOutWindow(*window);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT message, WPARAM first, LPARAM second) {
  switch (message) {
    case WM_DESTROY: fns().PostQuitMessage(0); return 0;
    case WM_CLOSE: {
      if (window && window->old) {
        if (window->old->canClose(hwnd)) fns().DestroyWindow(hwnd);
        return 0;
      }
      auto confirm = [hwnd] {
        return messageBox(hwnd,
                          "The USB stick is being written. Close Brindlemoor anyway? The stick "
                          "will not work.",
                          "Brindlemoor", kBoxYesNoWarning) == kAnswerYes;
      };
      if (!closeAllowed(stickState(), confirm)) return 0;
      fns().DestroyWindow(hwnd);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(first) == kPageButton) {
        if (window && window->old) {
          window->old->primary();
          refresh();
          return 0;
        }
        if (std::string page = ui().pageAddress(); !page.empty()) openBrowser(page);
        return 0;
      }
      if (LOWORD(first) == kCloseButton) {
        send(hwnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_TIMER: refresh(); return 0;
    case WM_CTLCOLORSTATIC:
      if (window) {
        auto dc = reinterpret_cast<HDC>(first);
        auto control = reinterpret_cast<HWND>(second);
        COLORREF colour = kTextColour;
        if (control == window->control(Control::Hint)) colour = kHintColour;
        if (control == window->control(Control::Title)) colour = kTitleColour;
        fns().SetBkColor(dc, kWhite);
        fns().SetTextColor(dc, colour);
        return reinterpret_cast<LRESULT>(window->white);
      }
      break;
  }
  return fns().DefWindowProcW(hwnd, message, first, second);
}

int runWindow(std::shared_ptr<oldFiles> old) {
  // Everything below stays on this thread: the window and its message loop
  // belong to the thread that made them.
  Window w;
  w.old = std::move(old);

  programLog().SetPath(winsys::LogPath(dataDir()));
  if (Error err = winsys::SecureDir(dataDir())) {
    messageBox(nullptr, "Brindlemoor could not create " + dataDir() + ":\n\n" + err.text(),
               "Brindlemoor", kBoxError);
    return 1;
  }
  const WindowFunctions& f = fns();
  if (!f.complete()) {
    programLog().Print("window: a window function of the system is missing");
    return 1;
  }

  INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX), 0x4020};
  f.InitCommonControlsEx(&common);

  HINSTANCE module = GetModuleHandleW(nullptr);
  HICON icon = f.LoadIconW(module, MAKEINTRESOURCEW(1));
  HCURSOR cursor = f.LoadCursorW(nullptr, IDC_ARROW);
  w.white = f.CreateSolidBrush(kWhite);

  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = wndProc;
  cls.hInstance = module;
  cls.hIcon = icon;
  cls.hIconSm = icon;
  cls.hCursor = cursor;
  cls.hbrBackground = w.white;
  cls.lpszClassName = L"BrindlemoorWindow";
  if (!f.RegisterClassExW(&cls)) {
    programLog().Printf("window: could not register the window class ({})", GetLastError());
    return 1;
  }

  const int dpi = layoutDpi(f.GetDpiForSystem ? f.GetDpiForSystem() : 0);
  w.dpi = dpi;
  // Placed and sized by the first refresh, for its texts, before it is shown.
  w.main = f.CreateWindowExW(0, L"BrindlemoorWindow", L"Brindlemoor", kWindowStyle, 0, 0,
                             scaled(kClientWidth, dpi), scaled(kClientHeight, dpi), nullptr,
                             nullptr, module, nullptr);
  if (!w.main) {
    programLog().Printf("window: could not create the window ({})", GetLastError());
    return 1;
  }
  window = &w;

  for (size_t i = 0; i < kFonts.size(); i++)
    w.fonts[i] = f.CreateFontW(fontHeight(kFonts[i].points, dpi), 0, 0, 0, kFonts[i].weight, FALSE,
                               FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  for (size_t i = 0; i < kControls.size(); i++) {
    const ControlLayout& c = kControls[i];
    std::wstring cls_name = ToWide(c.window_class);
    std::wstring text = c.text ? ToWide(c.text) : std::wstring();
    w.controls[i] = f.CreateWindowExW(
        0, cls_name.c_str(), c.text ? text.c_str() : nullptr, kChildStyle | c.style,
        scaled(c.x, dpi), scaled(c.y, dpi), scaled(c.width, dpi), scaled(c.height, dpi), w.main,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), module, nullptr);
    send(w.controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(w.fonts[static_cast<int>(c.font)]),
         TRUE);
  }

  if (!w.old) start();
  refresh();
  f.SetTimer(w.main, kTimer, 500, nullptr);
  f.ShowWindow(w.main, SW_SHOW);

  MSG msg;
  while (f.GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (f.IsDialogMessageW(w.main, &msg)) continue;
    f.TranslateMessage(&msg);
    f.DispatchMessageW(&msg);
  }
  window = nullptr;

  if (auto stop = ui().takeStop()) stop();
  return 0;
}

}  // namespace bm::app
