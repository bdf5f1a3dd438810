#include "marrowby/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace bm::marrowby {
namespace {

TEST(MarrowbyArgs, OnlyCaptureFileWithAPath) {
  using Args = std::vector<std::string>;
  auto ok = ParseArgs(Args{"capture-file", "E:\\bm-backup\\windows.mrby"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "E:\\bm-backup\\windows.mrby");
  for (const Args& bad :
       {Args{}, Args{"capture-file"}, Args{"capture-file", ""}, Args{"capture-file", "a", "b"},
        Args{"Capture-File", "a"}, Args{"--help"}}) {
    EXPECT_FALSE(ParseArgs(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace bm::marrowby
