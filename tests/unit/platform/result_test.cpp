/*
 * Checks that an Error is internal unless given a kind, and that nested wraps join their texts
 * with colons, outermost first, while the innermost kind survives.
 */
#include "platform/result.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(Error, IsInternalUnlessTold) {
  EXPECT_EQ(Error("boom").kind(), ErrorKind::internal);
  EXPECT_EQ(Error("gone", ErrorKind::notFound).kind(), ErrorKind::notFound);
}

TEST(Error, WrappingKeepsTheKindOfTheCause) {
  const Error wrapped = wrap("outer", wrap("inner", Error("taken", ErrorKind::conflict)));
  EXPECT_EQ(wrapped.message(), "outer: inner: taken");
  EXPECT_EQ(wrapped.kind(), ErrorKind::conflict);
}

}  // namespace
}  // namespace quorvane::platform
