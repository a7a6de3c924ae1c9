/*
 * Checks how errors gain context as they travel up through calls. The helpers form a chain: Parse
 * fails or gives 7, Twice adds context and doubles the value, and Check drops the value and keeps
 * success or failure. The tests compare messages, codes and causes along that chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail(MakeError(ErrorCode::kInvalidArgument, "bad number"));
  return 7;
}

Result<int> Twice(bool ok) {
  const int v = TRY_WRAP(Parse(ok), "read {}", "x");
  return v * 2;
}

Status Check(bool ok) {
  TRY(Twice(ok));
  return Ok();
}

TEST(ErrorTest, WrapJoinsContextAndKeepsCause) {
  const Error inner = MakeError(ErrorCode::kBusy, "database is locked");
  // Each wrap puts its text in front, so the message reads from the outermost operation down to
  // the root cause, while the code kBusy survives both wraps.
  const Error outer = Wrap(Wrap(inner, "upsert application {}", "\"Mail\""), "ingest");
  EXPECT_EQ(outer.Message(), "ingest: upsert application \"Mail\": database is locked");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "upsert application \"Mail\": database is locked");
  EXPECT_EQ(outer.Code(), ErrorCode::kBusy);
  EXPECT_TRUE(outer.Is(ErrorCode::kBusy));
  EXPECT_FALSE(outer.Is(ErrorCode::kNotFound));
}

TEST(ErrorTest, TryPropagatesAndUnwraps) {
  EXPECT_EQ(Twice(true).value(), 14);
  ASSERT_FALSE(Check(false).has_value());
  EXPECT_EQ(Check(false).error().Message(), "read x: bad number");
  EXPECT_EQ(Check(false).error().Code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(Check(true).has_value());
}

TEST(ErrorTest, FromErrnoNamesOperationAndCode) {
  const Error e = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(e.Message(), "open /x: No such file or directory");
  EXPECT_EQ(e.Code(), ErrorCode::kNotFound);
  EXPECT_EQ(Error::FromErrno(EACCES, "mkdir /y").Code(), ErrorCode::kPermission);
}

}  // namespace
}  // namespace vantrel
