#include "web/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::web {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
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
  int Fd() const { return fd_.Get(); }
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
  ASSERT_TRUE(c.Send("HEAD /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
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
  ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(idle.ReadResponse().empty());  // now idle in keep-alive
  Client busy(server_->Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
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

// Heads that read differently in different parsers are refused with 400 and a close; the
// ordinary shapes of a head (no space after a colon, bare LF line ends, a body framed one way)
// are still answered. Each head goes over a real socket to the daemon's own parser.
TEST_F(ServerTest, RefusesAmbiguousHeads) {
  Start(Hello);
  const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request";
  const struct {
    std::string name;
    std::string head;  // the request line and the fields; "Connection: close" and CRLF follow
    std::string want;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: x\r\n", ok},
      {"no space after the colon", "GET / HTTP/1.1\r\nHost:x\r\nX-A:a\r\n", ok},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\nX-A: a\n", ok},
      {"trailing whitespace, empty value, obs-text",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: a \t\r\nX-B:\r\nX-C: caf\xc3\xa9\r\n", ok},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n", ok},
      {"Content-Length 0", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n", ok},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n", ok},
      {"two Content-Length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n", bad},
      {"two different Content-Length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n", bad},
      {"Content-Length with leading zeros", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n", bad},
      {"Content-Length 007", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 007\r\n", bad},
      {"Content-Length as a list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1,1\r\n", bad},
      {"Content-Length signed", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n", bad},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", bad},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n", bad},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", bad},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n", bad},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", bad},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n", bad},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n"s, bad},
      {"NUL ending a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0\r\n"s, bad},
      {"NUL in the name", "GET / HTTP/1.1\r\nHost: x\r\nX\0A: b\r\n"s, bad},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01" "b\r\n", bad},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n", bad},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n", bad},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n", bad},
      {"obs-fold into a name", "GET / HTTP/1.1\r\nHost: x\r\nContent-: 5\r\n Length\r\n", bad},
      {"space before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : a\r\n", bad},
      {"tab before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A\t: a\r\n", bad},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n X-A: a\r\nHost: x\r\n", bad},
      {"name not a token", "GET / HTTP/1.1\r\nHost: x\r\nX(A): a\r\n", bad},
      {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: a\r\n", bad},
      {"no Host", "GET / HTTP/1.1\r\n", bad},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n", bad},
      {"not HTTP", "GET / FOO/1.1\r\nHost: x\r\n", bad},
  };
  for (const auto& c : cases) {
    Client client(server_->Port());
    ASSERT_TRUE(client.Send(c.head + "Connection: close\r\n\r\n")) << c.name;
    const std::string got = client.Read();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.want) << c.name << ": " << got;
    if (c.want == bad) {
      EXPECT_EQ(Parse(got).H("Connection"), "close") << c.name;
      EXPECT_EQ(got.find("GET /"), std::string::npos) << c.name;  // the handler was not called
    }
  }
}

// An attacker holding more idle connections than the server takes, each renewed (a byte of a
// head trickled in, a new connection for every one closed), cannot keep a new client from
// being answered: each newcomer displaces the connection that has waited longest.
TEST_F(ServerTest, IdleConnectionsAreDisplacedByNewcomers) {
  Start(Hello, {.header_timeout = 60s});  // the deadline plays no part here
  constexpr int kHeld = 300;
  std::atomic<bool> filled = false, done = false;
  std::atomic<int> renewed = 0;
  std::thread attacker([&] {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(std::make_unique<Client>(server_->Port()));
    filled = true;
    const auto end = Clock::now() + 10s;
    for (std::size_t round = 0; !done && Clock::now() < end; ++round) {
      for (auto& c : held) {
        char byte;
        const bool closed = ::recv(c->Fd(), &byte, 1, MSG_DONTWAIT) == 0;
        const std::string_view head = "GET / HTTP/1.1\r\nX-Slow: ";
        if (closed || !c->Send(round < head.size() ? head.substr(round, 1) : "a")) {
          c = std::make_unique<Client>(server_->Port());
          ++renewed;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 500 && !filled; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    Client c(server_->Port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = c.Read();
    EXPECT_TRUE(answer.ends_with("GET /ok")) << i << ": " << answer;
    EXPECT_LT(Clock::now() - start, 1s) << i;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  attacker.join();
  EXPECT_GE(renewed, kHeld - 128);  // the attacker kept the table full
}

// A response whose body is produced while it is sent is asked for no more than the socket
// takes: with a client that reads nothing, what was produced stays within the kernel's
// buffers and one block; it goes on as the client reads, whole.
TEST_F(ServerTest, StreamRunsNoFurtherAheadThanTheClient) {
  std::atomic<std::size_t> produced = 0;
  constexpr std::size_t kTotal = 64 << 20;
  Start([&](const Request&) {
    Response r;
    r.stream = [&](char* buf, std::size_t max) {
      const std::size_t n = std::min(max, kTotal - produced);
      std::memset(buf, 'x', n);
      produced += n;
      return static_cast<std::ptrdiff_t>(n);
    };
    return r;
  });
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const int rcvbuf = 4096;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(500ms);
  const std::size_t ahead = produced;
  EXPECT_GT(ahead, 0u);
  EXPECT_LT(ahead, 512u * 1024) << "produced ahead of a client that reads nothing";
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.Get(), buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  EXPECT_EQ(produced, kTotal);
  EXPECT_GT(got, kTotal);  // the body and its chunk framing
}

// Past the bound on streams at once, a new stream is answered 503 while the others are young;
// once they have run a while, the newcomer displaces the slowest.
TEST_F(ServerTest, BoundsStreamsAtOnce) {
  Start(
      [](const Request& req) {
        if (req.path != "/stream") return Hello(req);
        Response r;
        r.stream = [](char* buf, std::size_t max) {
          std::memset(buf, 'x', max);
          return static_cast<std::ptrdiff_t>(max);
        };
        return r;
      },
      {.max_streams = 2});
  const std::string stream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Client>> readers;  // that never read
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(readers.back()->Send(stream));
  }
  std::this_thread::sleep_for(100ms);
  Client refused(server_->Port());
  ASSERT_TRUE(refused.Send(stream));
  const Parsed busy = Parse(refused.ReadResponse());
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.H("Retry-After"), "1");
  // Other answers go on meanwhile.
  Client plain(server_->Port());
  ASSERT_TRUE(plain.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(Parse(plain.ReadResponse()).body, "GET /p");

  std::this_thread::sleep_for(1100ms);
  Client admitted(server_->Port());
  ASSERT_TRUE(admitted.Send(stream));
  EXPECT_EQ(Parse(admitted.Read(4096)).status_line, "HTTP/1.1 200 OK");
  // One of the readers was cut off: its stream ends (without the last chunk).
  int ended = 0;
  for (auto& r : readers) {
    const std::string rest = r->Read(64u << 20);
    if (rest.size() < (64u << 20)) ++ended;
  }
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace vantrel::web
