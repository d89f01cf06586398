/*
 * Shows that errors compare by identity, not by text: two values built from the same message
 * differ, Is finds a value through any depth of wrapping, and text joins each layer with ": ".
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace vlm {
namespace {

TEST(ErrorTest, FixedValuesCompareByIdentityThroughWrapping) {
  const Error kNotFound = Error::New("room not found");
  const Error kOther = Error::New("room not found");  // same text, different value
  const Error wrapped = Error::Wrap("failed to load", Error::Wrap("inner", kNotFound));
  EXPECT_EQ(wrapped.text(), "failed to load: inner: room not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  EXPECT_FALSE(wrapped.Is(kOther));
  EXPECT_TRUE(kNotFound == kNotFound);
  EXPECT_FALSE(kNotFound == kOther);
}

}  // namespace
}  // namespace vlm
