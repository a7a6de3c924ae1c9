/*
 * Pins down the lookup rules: the first usable match wins, an empty value differs from an absent
 * one, and names match after decoding or case folding.
 */
#include "web/http_request.h"

#include <gtest/gtest.h>

namespace vantrel::web {
namespace {

TEST(QueryFirstTest, FirstValueDecoded) {
  EXPECT_EQ(QueryFirst("group=1&group=0", "group"), "1");
  EXPECT_EQ(QueryFirst("a=b&group=0&group=1", "group"), "0");
  EXPECT_EQ(QueryFirst("group", "group"), "");
  EXPECT_EQ(QueryFirst("gr%6Fup=%31", "group"), "1");
  EXPECT_EQ(QueryFirst("q=a+b%20c", "q"), "a b c");
  // The malformed first value gives way to the next pair.
  EXPECT_EQ(QueryFirst("group=%zz&group=1", "group"), "1");
  EXPECT_FALSE(QueryFirst("", "group").has_value());
  // Names must match whole, not by prefix.
  EXPECT_FALSE(QueryFirst("groups=1", "group").has_value());
}

TEST(RequestTest, HeaderIgnoresCaseAndTakesTheFirst) {
  Request req;
  req.headers = {{"Host", "a"}, {"X-Empty", ""}, {"host", "b"}};
  EXPECT_EQ(req.Header("HOST"), "a");
  EXPECT_EQ(req.Header("x-empty"), "");
  EXPECT_FALSE(req.Header("Cookie").has_value());
}

}  // namespace
}  // namespace vantrel::web
