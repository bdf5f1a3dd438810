// The stick test's console on Windows: its text is UTF-8 while the test runs,
// and the console it shares (a command prompt's) gets its code page back.
// Wine gives a console only to a program started on a terminal: the suite's
// run skips these tests, and the usbtest_console test runs them on one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/usbtest/stick_check_internal.h"
#include "base/context.h"
#include "base/win/windows.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;

class UsbTestConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = GetConsoleOutputCP();
    if (before_ != 0) return;
    // The run on a terminal must not pass by skipping.
    if (std::getenv("BM_NEED_CONSOLE")) FAIL() << "no console, yet one was promised";
    GTEST_SKIP() << "this test runs without a console";
  }
  void TearDown() override {
    if (before_ != 0) SetConsoleOutputCP(before_);
  }
  UINT before_ = 0;
};

TEST_F(UsbTestConsole, TheHostGivesTheCodePageBack) {
  ASSERT_TRUE(SetConsoleOutputCP(437));
  {
    UsbTestHost host = consoleHost();
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    // A copy of the host still writes UTF-8 after the first one is gone.
    UsbTestHost copy = host;
    host = UsbTestHost{};
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  }
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
}

// The program as a command prompt starts it, sharing this console: once it
// has ended (Wine has no USB disks, so at once), the console's code page is
// what it was.
TEST_F(UsbTestConsole, TheProgramGivesTheCodePageBack) {
  ASSERT_TRUE(SetConsoleOutputCP(437));
  testing::TempDir dir;
  const fs::path program = dir / "brindlemoor.exe";
  fs::copy_file(fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor.exe", program);
  // Enter, typed ahead, ends the closing "Press Enter to close." wait.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  INPUT_RECORD keys[2] = {};
  for (int i = 0; i < 2; i++) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  EXPECT_TRUE(WriteConsoleInputW(in, keys, 2, &written));
  CloseHandle(in);

  winsys::Command usbtest;
  usbtest.program = testing::U8(program);
  usbtest.args = {"usbtest"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  winsys::RunResult run = winsys::Run(ctx, usbtest);
  cancel();
  ASSERT_TRUE(run.exit_code) << run.error.text();
  EXPECT_EQ(*run.exit_code, 1u);  // no stick to test
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
}

}  // namespace
}  // namespace bm::app
