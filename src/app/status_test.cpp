// The status line as a function of the agent's snapshot and the stick job,
// how it is applied to the controls, and the window's scaling.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/url.h"
#include "app/desktop.h"
#include "app/program_log.h"
#include "app/status.h"
#include "app/ui.h"
#include "app/window_layout.h"
#include "base/text.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

namespace bm::app {
namespace {

using agent::AgentView;
using uploadapi::USBWrite;

// The defaults describe a PC that has registered and been read. An empty gathered text without an
// error puts it back to being looked at.
AgentView registered(std::string gathered = "Windows 11 Pro, 14 drivers",
                     std::string gather_error = "") {
  AgentView v;
  v.Registered = true;
  v.Gathered = std::move(gathered);
  v.GatherError = std::move(gather_error);
  return v;
}

// With the default total of 0 the text carries no percentage.
USBWrite stick(std::string state, int64_t done = 0, int64_t total = 0, std::string step = "",
               std::string error = "") {
  USBWrite w;
  w.State = std::move(state);
  w.Done = done;
  w.Total = total;
  w.Step = std::move(step);
  w.Error = std::move(error);
  return w;
}

// The ending shared by the texts of a running job.
constexpr const char* kLongest = ". Don't unplug it. This is the longest part.";

// Several cases satisfy two rules at once, to pin their order: no agent beats a running stick, a
// missing registration beats it too, and a finished stick beats a failed look at the PC.
TEST(StatusOf, FirstFittingRuleGivesTextBusyAndPage) {
  AgentView unregistered;
  AgentView failing;
  failing.LastError = "registering: connection refused";
  struct Case {
    const char* name;
    bool has_agent;
    AgentView view;
    std::optional<USBWrite> stick;
    Status want;
  };
  // The steps "downloading" and "verifying" have no wording of their own and read as writing. A
  // backup shows its step only while there are no byte counts: with 50 of 200 the same step
  // "reading" gives way to 25%.
  const std::vector<Case> cases = {
      {"no agent",
       false,
       registered(),
       stick("writing", 1, 3),
       {"Brindlemoor could not start: invalid certificate pin \"x\"", false, false}},
      {"not registered, error, stick running",
       true,
       failing,
       stick("writing", 1, 3),
       {"Can't reach the website yet: registering: connection refused", true, false}},
      {"not registered",
       true,
       unregistered,
       std::nullopt,
       {"Connecting to the website\u2026", true, false}},
      {"writing a third",
       true,
       registered(),
       stick("writing", 1, 3),
       {std::string("Writing the USB stick (33%)") + kLongest, true, true}},
      {"downloading without counts",
       true,
       registered(),
       stick("downloading"),
       {std::string("Writing the USB stick") + kLongest, true, true}},
      {"verifying with a step",
       true,
       registered(),
       stick("verifying", 0, 0, "copying"),
       {std::string("Writing the USB stick") + kLongest, true, true}},
      {"backup with a step",
       true,
       registered(),
       stick("backup", 0, 0, "reading"),
       {std::string("Making a backup of this PC on the stick (reading)") + kLongest, true, true}},
      {"backup with counts",
       true,
       registered(),
       stick("backup", 50, 200, "reading"),
       {std::string("Making a backup of this PC on the stick (25%)") + kLongest, true, true}},
      {"checking",
       true,
       registered(),
       stick("checking", 199, 200),
       {std::string("Checking the backup (99%)") + kLongest, true, true}},
      {"failed",
       true,
       registered(),
       stick("failed", 0, 0, "", "formatting the stick: denied"),
       {"The USB stick was not written: formatting the stick: denied", false, true}},
      {"done",
       true,
       registered("", "no facts"),
       stick("done"),
       {"The USB stick is ready. Follow the last step on your PC's page.", false, true}},
      {"cancelled, collected",
       true,
       registered(),
       stick("cancelled"),
       {"Your PC's page is open in your browser. Follow the steps there.", false, true}},
      {"looking", true, registered(""), std::nullopt, {"Looking at this PC\u2026", true, true}},
      {"looking, empty stick state",
       true,
       registered(""),
       stick(""),
       {"Looking at this PC\u2026", true, true}},
      {"collect failed",
       true,
       registered("", "the facts script failed"),
       std::nullopt,
       {"Could not read this PC: the facts script failed", false, true}},
      {"collected",
       true,
       registered(),
       std::nullopt,
       {"Your PC's page is open in your browser. Follow the steps there.", false, true}},
  };
  for (const Case& c : cases) {
    // The start error is passed in each case, so one that has an agent would fail if the error
    // leaked into its text.
    Status got = statusOf(c.has_agent, "invalid certificate pin \"x\"", c.view, c.stick);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.busy, c.want.busy) << c.name;
    EXPECT_EQ(got.page_enabled, c.want.page_enabled) << c.name;
  }
}

// A tool's output in an error comes with its line breaks and indents; the
// status line shows each error on one line, each run of them one blank.
TEST(StatusOf, ErrorsShowOnOneLine) {
  const std::string diskpart =
      "diskpart could not format the stick: Microsoft DiskPart version 10.0\r\n\r\n"
      "DiskPart has encountered an error:\t  The media is write protected.\r\n";
  const std::string shown =
      "diskpart could not format the stick: Microsoft DiskPart version 10.0 DiskPart has "
      "encountered an error: The media is write protected.";
  AgentView failing;
  failing.LastError = "\n  " + diskpart;
  struct Case {
    const char* name;
    bool has_agent;
    AgentView view;
    std::optional<USBWrite> stick;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start error", false, registered(), std::nullopt, "Brindlemoor could not start: " + shown},
      {"website", true, failing, std::nullopt, "Can't reach the website yet: " + shown},
      {"stick", true, registered(), stick("failed", 0, 0, "", diskpart),
       "The USB stick was not written: " + shown},
      {"collect", true, registered("", diskpart), std::nullopt, "Could not read this PC: " + shown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusOf(c.has_agent, diskpart, c.view, c.stick).text, c.want) << c.name;
}

// Records what the status did to the controls.
class Recorder : public StatusControls {
 public:
  // Kept in call order, so a test checks the sequence as well as the calls.
  std::vector<std::string> calls;
  void setStatusText(const std::string& text) override { calls.push_back("text " + text); }
  void setBusy(bool busy) override { calls.push_back(busy ? "busy on" : "busy off"); }
  void enablePage(bool on) override { calls.push_back(on ? "page on" : "page off"); }
  void openPage(const std::string& url) override { calls.push_back("open " + url); }
};

// ui() belongs to the whole process, so it is reset before and after each test. Otherwise a page
// address or an opened mark from one test would change the next.
class ApplyStatus : public ::testing::Test {
 protected:
  void SetUp() override { ui().reset(); }
  void TearDown() override { ui().reset(); }
  // Each call gets a new Recorder but the same shown_, so the result holds only what this status
  // changed against the one before.
  std::vector<std::string> apply(const Status& s) {
    Recorder r;
    applyStatus(s, shown_, r);
    return r.calls;
  }
  Shown shown_;
};

TEST_F(ApplyStatus, ChangesOnlyWhatDiffersAndShowsTheBarTheFirstTime) {
  using V = std::vector<std::string>;
  // The first time, the bar is set even though it is not busy.
  EXPECT_EQ(apply({"Brindlemoor could not start: x", false, false}),
            (V{"text Brindlemoor could not start: x", "busy off", "page off"}));
  // The same status again leaves text and bar alone. The page button is set each time, without a
  // comparison.
  EXPECT_EQ(apply({"Brindlemoor could not start: x", false, false}), (V{"page off"}));
  EXPECT_EQ(apply({"Connecting", true, false}), (V{"text Connecting", "busy on", "page off"}));
  // Both statuses are busy, so the bar is not touched and its marquee is not restarted.
  EXPECT_EQ(apply({"Looking", true, true}), (V{"text Looking", "page on"}));
  EXPECT_EQ(apply({"Ready", false, true}), (V{"text Ready", "busy off", "page on"}));
}

// Looks only at the last call, because the page is opened after the controls are set.
TEST_F(ApplyStatus, OpensThePageOnceItIsKnownAndNeverAgain) {
  const Status s{"Looking", true, true};
  EXPECT_EQ(apply(s).back(), "page on");  // no page yet: nothing opens
  ui().setPageAddress("https://example.test/pc/dev-1");
  // The status itself has not changed since the last call: opening depends on ui() alone, not on a
  // difference in text.
  EXPECT_EQ(apply(s).back(), "open https://example.test/pc/dev-1");
  EXPECT_EQ(apply(s).back(), "page on");
  // current() stores the address again with each snapshot that has one, so a repeated address must
  // not open a second browser page.
  ui().setPageAddress("https://example.test/pc/dev-1");
  EXPECT_EQ(apply(s).back(), "page on");
}

// Whatever the website gives as the PC's page, the shell is asked to open it
// only when it is a plain web address on https.
TEST_F(ApplyStatus, OnlyAWebPageIsOpenedAndOffersTheButton) {
  testing::TempDir dir;
  programLog().SetPath(testing::U8(dir.Write("brindlemoor.log", "")));
  struct Case {
    std::string status_url;  // as the website's registration gave it
    std::string page;        // what may be opened; empty: nothing
  } cases[] = {
      {"https://elsewhere.test/pc/dev-1?x=1#top", "https://example.test/pc/dev-1?x=1#top"},
      {"/pc/dev-1", "https://example.test/pc/dev-1"},
      {"C:\\Windows\\System32\\calc.exe", ""},
      {"\\\\host\\share\\setup.exe", ""},
      {"javascript:alert(1)", ""},
      {"http:evil.test", ""},
      // Moved onto the website's address, but holding what would end the
      // quoted parameter or split it.
      {"https://elsewhere.test/pc/dev-1\" calc.exe \"", ""},
      {"https://elsewhere.test/pc/dev 1", ""},
      {"/pc/dev-1\t", ""},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_url);
    ui().reset();
    testing::TempDir state;
    agent::State st;
    st.DeviceID = "dev-1";
    st.Token = "tok-1";
    st.StatusURL = c.status_url;
    ASSERT_FALSE(agent::SaveState(testing::U8(state / "state.json"), st));
    agent::Config cfg;
    auto client = cloud::Client::New("https://example.test", {});
    ASSERT_TRUE(client);
    cfg.Client = *client;
    cfg.StatePath = testing::U8(state / "state.json");
    auto a = agent::Agent::New(cfg);
    ASSERT_TRUE(a) << a.error().text();
    ui().setAgent(std::shared_ptr<agent::Agent>(std::move(*a)), nullptr);

    shown_ = {};
    const bool web_page = !c.page.empty();
    for (int tick = 0; tick < 2; tick++) {
      Status now = current();
      EXPECT_EQ(now.page_enabled, web_page);
      auto calls = apply(now);
      EXPECT_EQ(calls.back(), tick == 0 && web_page ? "open " + c.page
                              : web_page            ? "page on"
                                                    : "page off");
      EXPECT_EQ(ui().pageAddress(), c.page);
    }
    if (!web_page) refused++;
    // Said once, however often the window looks.
    std::string log = testing::ReadFile(dir / "brindlemoor.log");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("browser: not opening ", at)) != std::string::npos; at++)
      lines++;
    EXPECT_EQ(lines, refused);
    if (!web_page) {
      EXPECT_NE(log.find("browser: not opening " +
                         Quote(agent::rebase("https://example.test", c.status_url)) +
                         ": not a plain https address"),
                std::string::npos)
          << log;
    }
  }
  ui().reset();
  programLog().SetPath("");
}

TEST(BrowsableAddress, OnlyPlainHttpsAddresses) {
  for (const char* good : {"https://example.test", "https://example.test/pc/dev-1?a=b&c=%20#x",
                           "https://127.0.0.1:8443/pc/1", "https://[::1]/pc/1"})
    EXPECT_TRUE(browsableAddress(good)) << good;
  for (const char* bad :
       {"", "https://", "https:///pc/1", "https://?x", "http://example.test/pc/1",
        "HTTPS://example.test/", "file:///C:/Windows/System32/calc.exe", "C:\\Windows\\calc.exe",
        "\\\\host\\share\\setup.exe", "javascript:alert(1)", "https://example.test/a\"b",
        "https://example.test/a b", "https://example.test/a\tb", "https://example.test/a\r\nb",
        "https://example.test/a\x7f", "https://example.test/\xc2\xa0",
        "https://example.test/\xe2\x80\xae"})
    EXPECT_FALSE(browsableAddress(bad)) << bad;
}

#ifndef _WIN32
// The simulated PC's shell writes down what it is asked to open.
TEST(OpenBrowser, OpensWebPagesAndFoldersOnly) {
  testing::SimPC pc;
  openBrowser("https://example.test/pc/dev-1");
  openBrowser("C:\\Windows\\System32\\calc.exe");
  openBrowser("https://example.test/\" x");
  openInExplorer("V:\\Users\\ada");
  EXPECT_EQ(testing::ReadFile(pc.root() / "shell.log"),
            "https://example.test/pc/dev-1\nV:\\Users\\ada\n");
}
#endif

// Asking and allowing are checked apart. The cases without a running job answer no and are still
// allowed, which shows that the answer plays no part there.
TEST(CloseAllowed, AsksOnlyWhileAStickIsBeingWritten) {
  struct Case {
    std::optional<USBWrite> stick;
    bool answer;
    bool asked, allowed;
  };
  const Case cases[] = {
      {std::nullopt, false, false, true},       {stick("verifying"), false, true, false},
      {stick("verifying"), true, true, true},   {stick("backup", 1, 2), false, true, false},
      {stick("done"), false, false, true},      {stick("failed"), false, false, true},
      {stick("cancelled"), false, false, true},
  };
  for (const Case& c : cases) {
    // Set by the question itself, so a question asked needlessly fails the test even when the
    // window may close.
    bool asked = false;
    bool allowed = closeAllowed(c.stick, [&] {
      asked = true;
      return c.answer;
    });
    std::string name = c.stick ? c.stick->State : "no job";
    EXPECT_EQ(asked, c.asked) << name;
    EXPECT_EQ(allowed, c.allowed) << name;
  }
}

TEST(Current, WithoutAgentShowsTheStartError) {
  ui().reset();
  // With the agent gone after reset(), current() has only this text to go by and passes an empty
  // snapshot on to statusOf.
  ui().setStartError("this build has no website address");
  EXPECT_EQ(current(), (Status{"Brindlemoor could not start: this build has no website address",
                               false, false}));
  ui().reset();
}

TEST(WindowLayout, ScalesToTheSystemDpi) {
  // A DPI of 0 falls back to 96, the size at which lengths stay unscaled.
  EXPECT_EQ(layoutDpi(0), 96);
  EXPECT_EQ(layoutDpi(144), 144);
  // 144 is one and a half times 96, so a width of 540 becomes 810, and a height of 260 becomes 390
  // below.
  EXPECT_EQ(scaled(kClientWidth, 144), 810);
  EXPECT_EQ(scaled(kClientHeight, 144), 390);
  // Windows reads a negative font height as the height of the characters, and a positive one as
  // that of the whole cell. 18 points at 144 DPI are 36 pixels.
  EXPECT_EQ(fontHeight(kFonts[0].points, 144), -36);
  // Font heights are rounded by adding half of 72 before the division, while the lengths below are
  // simply cut off.
  EXPECT_EQ(fontHeight(11, 96), -15);  // (1056 + 36) / 72 = 15.2
  EXPECT_EQ(scaled(484, 120), 605);    // whole-number division: 605
  EXPECT_EQ(scaled(6, 120), 7);        // 7.5 becomes 7
}

// Texts as a font of fixed-width characters draws them: a label of `chars`
// characters wraps at the width asked; a button's label is one line.
struct FakeTexts {
  std::map<Control, int> chars;
  int char_width = 8, line_height = 20;
  std::vector<std::pair<Control, int>> asked = {};

  TextSize operator()(Control c, int wrap_width) {
    asked.emplace_back(c, wrap_width);
    int n = chars.contains(c) ? chars.at(c) : 1;
    if (wrap_width == 0) return {n * char_width, line_height};
    int per_line = std::max(1, wrap_width / char_width);
    return {std::min(n, per_line) * char_width, (n + per_line - 1) / per_line * line_height};
  }
};

PixelRect rectOf(const Layout& l, Control c) { return l.controls[static_cast<size_t>(c)]; }

TEST(WindowLayout, TextsThatFitKeepTodaysSizes) {
  for (int dpi : {96, 120, 144}) {
    FakeTexts texts;
    Layout l = layOut(dpi, true, std::ref(texts));
    EXPECT_EQ(l.client_width, scaled(kClientWidth, dpi)) << dpi;
    EXPECT_EQ(l.client_height, scaled(kClientHeight, dpi)) << dpi;
    for (size_t i = 0; i < kControls.size(); i++) {
      const ControlLayout& c = kControls[i];
      EXPECT_EQ(l.controls[i], (PixelRect{scaled(c.x, dpi), scaled(c.y, dpi), scaled(c.width, dpi),
                                          scaled(c.height, dpi)}))
          << dpi << " " << i;
    }
  }
}

TEST(WindowLayout, ALabelGrowsAndPushesWhatIsBelowItDown) {
  // 150 characters of 8 pixels at 484: 60 per line, three lines of 20.
  FakeTexts texts{.chars = {{Control::Status, 150}}};
  Layout l = layOut(96, true, std::ref(texts));
  EXPECT_EQ(rectOf(l, Control::Title), (PixelRect{28, 22, 484, 34}));
  EXPECT_EQ(rectOf(l, Control::Status), (PixelRect{28, 64, 484, 60}));
  EXPECT_EQ(rectOf(l, Control::Progress).y, 116 + 14);
  EXPECT_EQ(rectOf(l, Control::Hint).y, 134 + 14);
  EXPECT_EQ(rectOf(l, Control::Close).y, 204 + 14);
  EXPECT_EQ(rectOf(l, Control::Page).y, 204 + 14);
  EXPECT_EQ(l.client_height, 260 + 14);
  EXPECT_EQ(l.client_width, 540);
}

TEST(WindowLayout, ButtonsGrowLeftwardsFromTheRightEdge) {
  struct Case {
    const char* what;
    bool page_shown;
    int close_chars, page_chars, line_height;
    PixelRect close, page;
    int client_height;
  };
  const Case cases[] = {
      // 18 characters: 144 pixels and 8 each side.
      {"a wide page label", true, 5, 18, 20, {252, 204, 90, 34}, {352, 204, 160, 34}, 260},
      {"a wide close label", true, 14, 5, 20, {244, 204, 128, 34}, {382, 204, 130, 34}, 260},
      // Lines of 30 pixels and 6 above and below.
      {"a tall font", true, 5, 5, 30, {282, 204, 90, 42}, {382, 204, 130, 42}, 268},
      {"the close button alone", false, 5, 40, 20, {422, 204, 90, 34}, {382, 204, 130, 34}, 260},
  };
  for (const Case& c : cases) {
    FakeTexts texts{.chars = {{Control::Close, c.close_chars}, {Control::Page, c.page_chars}},
                    .line_height = c.line_height};
    Layout l = layOut(96, c.page_shown, std::ref(texts));
    EXPECT_EQ(rectOf(l, Control::Close), c.close) << c.what;
    if (c.page_shown) {
      EXPECT_EQ(rectOf(l, Control::Page), c.page) << c.what;
    }
    EXPECT_EQ(l.client_width, 540) << c.what;
    EXPECT_EQ(l.client_height, c.client_height) << c.what;
  }
  // A hidden page button's label is not measured.
  FakeTexts texts;
  layOut(96, false, std::ref(texts));
  for (auto [control, width] : texts.asked) EXPECT_NE(control, Control::Page);
}

TEST(WindowLayout, ButtonsWiderThanTheWindowWidenItAndItsLabels) {
  // Two labels of 296 pixels: 312 + 10 + 312 between margins of 28.
  FakeTexts texts{.chars = {{Control::Close, 300 / 8}, {Control::Page, 300 / 8}}};
  Layout l = layOut(96, true, std::ref(texts));
  const int row = 2 * (300 / 8 * 8 + 16) + 10;
  EXPECT_EQ(l.client_width, 28 + row + 28);
  EXPECT_EQ(rectOf(l, Control::Page).x + rectOf(l, Control::Page).width, l.client_width - 28);
  EXPECT_EQ(rectOf(l, Control::Close).x, 28);
  for (Control c : {Control::Title, Control::Status, Control::Progress, Control::Hint})
    EXPECT_EQ(rectOf(l, c).width, row) << static_cast<int>(c);
  // The labels' texts were wrapped at the wider width.
  for (auto [control, width] : texts.asked)
    if (control != Control::Close && control != Control::Page) {
      EXPECT_EQ(width, row);
    }
}

}  // namespace
}  // namespace bm::app
