/*
 * Tests the error helpers. Wrapping prefixes messages but leaves the base kind and a typed payload
 * reachable through Is and As. Error::Wrapped takes a message formatted beforehand. The
 * assign-or-return macros pass the first failure up unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const ErrorKind kGone{"gone"};
const ErrorKind kOther{"other"};

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsIdentityAndPayloadReachable) {
  Error base = Error(kGone).WithPayload(HttpStatus{404});
  Error wrapped = Wrap(Wrap(base, "read item"), "open");
  EXPECT_EQ(wrapped.Message(), "open: read item: gone");
  EXPECT_TRUE(Is(wrapped, kGone));
  EXPECT_FALSE(Is(wrapped, kOther));
  ASSERT_NE(As<HttpStatus>(wrapped), nullptr);
  EXPECT_EQ(As<HttpStatus>(wrapped)->code, 404);
  // As matches on the payload's type, so an int lookup finds nothing even though an HttpStatus
  // payload is present.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "read item: gone");
}

TEST(ErrorTest, WrappedTakesAFormattedMessage) {
  Error err = Error::Wrapped(Sprintf("rclone config create: %s: %s", "exit status 1", "bad key"),
                             Error(kOther, "exit status 1"));
  EXPECT_EQ(err.Message(), "rclone config create: exit status 1: bad key");
  EXPECT_TRUE(Is(err, kOther));
}

Result<int> Half(int v) {
  // Quarter(6) halves 6 to 3, and the second Half call fails on 3, so the message names 3 rather
  // than 6.
  if (v % 2) return Fail(Sprintf("%d is odd", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  NIMBREL_ASSIGN_OR_RETURN(int half, Half(v));
  NIMBREL_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status Check(int v) {
  NIMBREL_RETURN_IF_ERROR(Quarter(v));
  return Ok();
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  EXPECT_TRUE(Check(4).has_value());
  EXPECT_EQ(Check(5).error().Message(), "5 is odd");
}

}  // namespace
}  // namespace nimbrel
