// The system's messages on Windows itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::winsys {
namespace {

// A lookup that finds no text (a code without a message, or a Windows
// without the English texts) sets the thread's last error. The caller's must
// survive it: an error is often made from the last error twice in one
// expression, its message and its identity.
TEST(SystemMessage, LeavesTheLastErrorAsItWas) {
  constexpr uint32_t kNoMessage = 0x2000FFFF;  // a customer code that Windows has no text for
  for (uint32_t code : {uint32_t{ERROR_ACCESS_DENIED}, kNoMessage}) {
    SetLastError(ERROR_SHARING_VIOLATION);
    const std::string text = SystemMessage(code);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION}) << code << ": " << text;
    EXPECT_EQ(LastError().text(), SystemMessage(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(SystemMessage(kNoMessage), "Windows error 536936447");
}

}  // namespace
}  // namespace bm::winsys
