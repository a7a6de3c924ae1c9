#include "web/http_request.h"

#include <gtest/gtest.h>

namespace vantrel::web {
namespace {

TEST(ParseRequestHeadTest, CompleteRequest) {
  const std::string raw =
      "GET /api/inventory?group=1&x=%41 HTTP/1.1\r\nHost: 127.0.0.1:7373\r\nX-Empty:\r\n"
      "Connection: Keep-Alive, Upgrade\r\n\r\nNEXT";
  Request req;
  std::size_t consumed = 0;
  ASSERT_EQ(ParseRequestHead(raw, req, consumed), ParseResult::kComplete);
  EXPECT_EQ(consumed, raw.size() - 4);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/inventory");
  EXPECT_EQ(req.query, "group=1&x=%41");
  EXPECT_EQ(req.Header("host"), "127.0.0.1:7373");
  EXPECT_EQ(req.Header("X-EMPTY"), "");
  EXPECT_FALSE(req.Header("Cookie").has_value());
  EXPECT_TRUE(req.KeepAlive());
  EXPECT_FALSE(req.HasBody());
}

TEST(ParseRequestHeadTest, Table) {
  const struct {
    std::string raw;
    ParseResult want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", ParseResult::kComplete},
      {"GET / HTTP/1.0\n\n", ParseResult::kComplete},
      {"\r\nGET / HTTP/1.1\r\n\r\n", ParseResult::kComplete},
      {"POST /api/stats HTTP/1.1\r\nContent-Length: 3\r\n\r\n", ParseResult::kComplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ParseResult::kIncomplete},
      {"GET / HTTP/1.1", ParseResult::kIncomplete},
      {"", ParseResult::kIncomplete},
      {"GET / HTTP/2.0\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.10\r\n\r\n", ParseResult::kBad},
      {"GET /  HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET\r\n\r\n", ParseResult::kBad},
      {"G(T / HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://x/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET * HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET /%zz HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET /\x7f HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nNo Colon\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseResult::kBad},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), ParseResult::kTooLarge},
  };
  for (const auto& c : cases) {
    Request req;
    std::size_t consumed = 0;
    EXPECT_EQ(ParseRequestHead(c.raw, req, consumed), c.want) << c.raw.substr(0, 60);
  }
}

TEST(ParseRequestHeadTest, TooManyHeaders) {
  std::string raw = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= kMaxHeaders; ++i) raw += "A: b\r\n";
  raw += "\r\n";
  Request req;
  std::size_t consumed = 0;
  EXPECT_EQ(ParseRequestHead(raw, req, consumed), ParseResult::kTooLarge);
}

TEST(ParseRequestHeadTest, EveryStrictPrefixIsIncomplete) {
  const std::string raw = "GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";
  for (std::size_t n = 0; n < raw.size(); ++n) {
    Request req;
    std::size_t consumed = 0;
    EXPECT_EQ(ParseRequestHead(raw.substr(0, n), req, consumed), ParseResult::kIncomplete) << n;
  }
}

TEST(KeepAliveTest, ByVersionAndConnectionHeader) {
  const struct {
    const char* raw;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: foo, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Request req;
    std::size_t consumed = 0;
    ASSERT_EQ(ParseRequestHead(c.raw, req, consumed), ParseResult::kComplete);
    EXPECT_EQ(req.KeepAlive(), c.want) << c.raw;
  }
}

TEST(QueryFirstTest, FirstValueDecoded) {
  EXPECT_EQ(QueryFirst("group=1&group=0", "group"), "1");
  EXPECT_EQ(QueryFirst("a=b&group=0&group=1", "group"), "0");
  EXPECT_EQ(QueryFirst("group", "group"), "");
  EXPECT_EQ(QueryFirst("gr%6Fup=%31", "group"), "1");
  EXPECT_EQ(QueryFirst("q=a+b%20c", "q"), "a b c");
  EXPECT_EQ(QueryFirst("group=%zz&group=1", "group"), "1");
  EXPECT_FALSE(QueryFirst("", "group").has_value());
  EXPECT_FALSE(QueryFirst("groups=1", "group").has_value());
}

}  // namespace
}  // namespace vantrel::web
