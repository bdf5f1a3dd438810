/*
 * Pins down the rules of Error and Result: wrapping keeps identity while plain formatting keeps
 * only text, details are found through wrappers, and a Result converts from either a value or an
 * error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace bm {
namespace {

const Error ErrSentinel = Error::New("sentinel");

struct Status {
  int code;
};

TEST(Error, WrapKeepsIdentityAndFormatsText) {
  Error err = Wrapf(ErrSentinel, "copying Windows to the stick: {}", ErrSentinel);
  // err is both formatted and taken as the cause before the assignment replaces it, so the chain
  // is now three nodes long.
  err = Wrapf(err, "stick: {}", err);
  EXPECT_EQ(err.text(), "stick: copying Windows to the stick: sentinel");
  EXPECT_TRUE(err.Is(ErrSentinel));
  // Two steps peel off the "stick" and "copying" layers and reach the sentinel's own node.
  EXPECT_EQ(err.Unwrap().Unwrap().text(), "sentinel");

  // %v keeps only the text.
  Error flat = Errorf("opening the ISO: {}", ErrSentinel);
  EXPECT_EQ(flat.text(), "opening the ISO: sentinel");
  EXPECT_FALSE(flat.Is(ErrSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Error::New("sentinel").Is(ErrSentinel));
  EXPECT_TRUE(Error{}.ok());
  EXPECT_FALSE(Error{}.Is(ErrSentinel));
}

TEST(Error, DetailFoundAlongTheChain) {
  Error api = Error::WithDetail("server said no", Status{502});
  Error err = Wrapf(api, "polling: {}", api);
  ASSERT_NE(err.As<Status>(), nullptr);
  // The outer node's detail is empty, so As moves on to the cause to find the record.
  EXPECT_EQ(err.As<Status>()->code, 502);
  EXPECT_EQ(ErrSentinel.As<Status>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = ErrSentinel;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrSentinel));
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace bm
