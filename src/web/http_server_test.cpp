#include "web/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client socket to the test server.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_.Get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until the peer closes or `want` bytes arrived.
  std::string Read(std::size_t want = SIZE_MAX) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      const ssize_t n = ::recv(fd_.Get(), buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads one answer with a Content-Length body.
  std::string ReadResponse() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_.Get(), &c, 1, 0) == 1) out += c;
    const auto pos = out.find("Content-Length: ");
    if (pos == std::string::npos) return out;
    const std::size_t len = std::stoul(out.substr(pos + 16));
    return out + Read(len);
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

// One answer split into its parts; header names as sent.
struct Parsed {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string H(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Parsed Parse(const std::string& raw) {
  Parsed p;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return p;
  std::size_t at = raw.find("\r\n");
  p.status_line = raw.substr(0, at);
  while (at < end) {
    const std::size_t next = raw.find("\r\n", at + 2);
    const std::string line = raw.substr(at + 2, next - at - 2);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) p.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = next;
  }
  p.body = raw.substr(end + 4);
  return p;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(HandlerFunc handler, ServerOptions options = {}) {
    auto server = HTTPServer::Listen("127.0.0.1:0", std::move(handler), options);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(0ms);
      ASSERT_TRUE(serving_.get().has_value());
    }
  }
  static Response Hello(const Request& req) {
    Response r;
    r.SetHeader("Content-Type", "text/plain");
    r.body = req.method + " " + req.path;
    return r;
  }
  std::unique_ptr<HTTPServer> server_;
  std::future<Status> serving_;
};

TEST_F(ServerTest, AnswersAndKeepsTheConnectionAlive) {
  Start(Hello);
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  // Two requests in one write: both answered in order on the same connection.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"GET /a", "POST /b"}) {
    const Parsed a = Parse(c.ReadResponse());
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.H("Content-Type"), "text/plain");
    EXPECT_EQ(a.H("Connection"), "");
    EXPECT_EQ(a.body, want);
  }
  ASSERT_TRUE(c.Send("HEAD /c HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const Parsed head = Parse(c.Read());
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.H("Content-Length"), "7");
  EXPECT_EQ(head.H("Connection"), "close");
  EXPECT_EQ(head.body, "");
}

// The daemon's own parser answers what is not HTTP, and closes.
TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  Start(Hello);
  for (const char* raw : {"GET / HTTP/1.1\r\nNo Colon\r\n\r\n", "GET  HTTP/1.1\r\n\r\n"}) {
    Client c(server_->Port());
    ASSERT_TRUE(c.Send(raw));
    const Parsed a = Parse(c.Read());
    EXPECT_TRUE(a.status_line.starts_with("HTTP/1.1 400 ")) << raw << ": " << a.status_line;
    EXPECT_EQ(a.body.find("GET"), std::string::npos) << raw;  // the handler was not called
  }
}

// The address shown to the user is the one bound: the chosen port for port 0, the resolved
// address for a name.
TEST(ListenTest, AddressIsTheOneBound) {
  const struct {
    const char* addr;
    std::vector<std::string> hosts;  // any one of them
  } cases[] = {
      {"127.0.0.1:0", {"127.0.0.1"}},
      {"[::1]:0", {"[::1]"}},
      {"localhost:0", {"127.0.0.1", "[::1]"}},
      {"0.0.0.0:0", {"0.0.0.0"}},
      {":0", {"[::]", "0.0.0.0"}},
  };
  for (const auto& c : cases) {
    auto s = HTTPServer::Listen(c.addr, [](const Request&) { return Response{}; });
    if (!s && std::string_view(c.addr).starts_with("[::1]")) continue;  // no IPv6 here
    ASSERT_TRUE(s.has_value()) << c.addr << ": " << s.error().Message();
    const std::string& bound = (*s)->Address();
    EXPECT_GT((*s)->Port(), 0) << c.addr;
    const std::string port = ":" + std::to_string((*s)->Port());
    ASSERT_TRUE(bound.ends_with(port)) << c.addr << " -> " << bound;
    const std::string host = bound.substr(0, bound.size() - port.size());
    EXPECT_NE(std::find(c.hosts.begin(), c.hosts.end(), host), c.hosts.end())
        << c.addr << " -> " << bound;
  }
}

// When the server ends a connection while the client is still sending (a request body it does
// not read, bytes after a malformed head), it must close in order: a socket closed with unread
// bytes sends a reset, which can overtake the answer (many systems then drop it unread). The
// client sees the whole answer and then an orderly end, never ECONNRESET.
TEST_F(ServerTest, ClosesInOrderAfterUnreadBytes) {
  Start(Hello);
  const std::string body(50000, 'a');
  const struct {
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + body,
       "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nNo Colon\r\n\r\n" + body, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      timeval tv{10, 0};
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ASSERT_EQ(::send(fd.Get(), c.request.data(), c.request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.request.size()));
      // Let the answer and whatever follows it arrive before reading anything.
      std::this_thread::sleep_for(100ms);
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd.Get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      EXPECT_TRUE(got.starts_with(c.answer_start)) << got;
      EXPECT_EQ(n, 0) << "recv failed: " << std::strerror(errno);
    }
  }
}

TEST_F(ServerTest, HeaderDeadlineHoldsAgainstATricklingClient) {
  Start(Hello, {.header_timeout = 400ms});
  Client c(server_->Port());
  const auto start = Clock::now();
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::size_t sent = 0;
  // One byte every 50 ms would take far longer than the deadline; the server must cut it off.
  while (Clock::now() - start < 3s && c.Send(sent < head.size() ? head.substr(sent, 1) : "a")) {
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(c.Read(), "");  // closed without an answer
}

// Idle connections from one client cannot hold the server: past the per-address limit new ones
// are turned away, and the idle ones are cut off at the head deadline, after which a request
// is answered again.
TEST_F(ServerTest, IdleConnectionsDoNotHoldTheServer) {
  Start(Hello, {.header_timeout = 300ms, .max_connections = 64, .max_connections_per_ip = 8});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(server_->Port()));
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  std::string answer;
  while (Clock::now() - start < 3s) {
    Client c(server_->Port());
    if (c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) answer = c.Read();
    if (answer.ends_with("GET /ok")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answer.ends_with("GET /ok")) << answer;
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto& c : idle) EXPECT_EQ(c->Read(), "");  // closed without an answer
}

// A streamed body goes out in chunks as it is produced, whole and in order; HEAD gets none.
TEST_F(ServerTest, StreamedBodies) {
  Start([](const Request& req) {
    Response r;
    r.SetHeader("Content-Type", "text/plain");
    auto next = std::make_shared<int>(0);
    r.stream = [next, limit = req.path == "/big" ? 100000 : 0](char* buf, std::size_t max) {
      std::size_t n = 0;
      while (*next < limit && n + 8 <= max) {
        std::snprintf(buf + n, 9, "%07d\n", (*next)++);
        n += 8;
      }
      return static_cast<std::ptrdiff_t>(n);
    };
    return r;
  });
  std::string want;
  for (int i = 0; i < 100000; ++i) want += fmt::format("{:07}\n", i);
  Client c(server_->Port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const Parsed big = Parse(c.Read());
  EXPECT_EQ(big.H("Transfer-Encoding"), "chunked");
  // Undo the chunked framing.
  std::string body, rest = big.body;
  while (true) {
    const std::size_t eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
    if (size == 0) break;
    body += rest.substr(eol + 2, size);
    rest = rest.substr(eol + 2 + size + 2);
  }
  EXPECT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want);

  Client empty(server_->Port());
  ASSERT_TRUE(empty.Send("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(Parse(empty.Read()).body, "0\r\n\r\n");
}

TEST_F(ServerTest, SecondServerOnThePortFails) {
  Start(Hello);
  const std::string addr = "127.0.0.1:" + std::to_string(server_->Port());
  auto second = HTTPServer::Listen(addr, Hello);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: Address already in use");
}

TEST(ListenTest, MalformedAddresses) {
  const struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto s = HTTPServer::Listen(c.addr, [](const Request&) { return Response{}; });
    ASSERT_FALSE(s.has_value()) << c.addr;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnceAndFinishesBusyOnes) {
  std::promise<void> entered;
  Start([&](const Request& req) {
    if (req.path == "/slow") {
      entered.set_value();
      std::this_thread::sleep_for(300ms);
    }
    return Hello(req);
  });
  Client idle(server_->Port());
  ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(idle.ReadResponse().empty());  // now idle in keep-alive
  Client busy(server_->Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\n\r\n"));
  entered.get_future().wait();

  const auto start = Clock::now();
  server_->Shutdown(3s);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(busy.Read().find("GET /slow"), std::string::npos);
  EXPECT_EQ(idle.Read(), "");
  // New connections are refused once serving has ended.
  ASSERT_TRUE(serving_.get().has_value());
  server_.reset();
}

}  // namespace
}  // namespace vantrel::web
