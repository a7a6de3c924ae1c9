#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace vantrel::web {
namespace {

using Clock = std::chrono::steady_clock;

Error ListenError(const std::string& addr, std::string_view what) {
  return MakeError(ErrorCode::kIO, "listen tcp {}: {}", addr, what);
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& why) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    why = fmt::format("address {}: missing port in address", addr);
    return false;
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      why = fmt::format("address {}: missing ']' in address", addr);
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    why = fmt::format("address {}: too many colons in address", addr);
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    why = fmt::format("address {}: invalid port", addr);
    return false;
  }
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kSendNoSignal);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Serialize(const Response& r, bool keep_alive, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Length" || k == "Connection") continue;
    out += k + ": " + v + "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

// Closing a socket that still holds unread bytes makes the kernel send a reset, and a reset
// can reach the client before it has read the answer, which it then loses. So when the server
// ends a connection after an answer while the client may still be sending (a request body, a
// malformed head), it first ends its own direction and reads what comes for a short while.
void LingerAndClose(int fd) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr std::size_t kMaxDrain = 1 << 20;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLinger;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kMaxDrain) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Shutdown's final shutdown(SHUT_RDWR) of a late connection ends this wait too.
    pollfd pfd{fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the client has read the answer and closed
    drained += static_cast<std::size_t>(got);
  }
}

Response PlainError(int status) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  r.body = fmt::format("{} {}", status, StatusText(status));
  return r;
}

}  // namespace

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& addr, HandlerFunc handler,
                                                       ServerOptions options) {
  std::string host, port, why;
  if (!SplitHostPort(addr, host, port, why)) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "listen tcp: {}", why));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "listen tcp {}: lookup {}: {}", addr, host,
                          ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  // With no host, prefer the IPv6 wildcard, which also takes IPv4 connections.
  const addrinfo* ai = found;
  if (host.empty()) {
    for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET6) ai = p;
    }
  }

  UniqueFd fd(SocketCloexec(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!fd.Valid()) return Fail(ListenError(addr, fmt::format("socket: {}", std::strerror(errno))));
  // SO_REUSEADDR only lets a restarted server bind past old TIME_WAIT connections; without
  // SO_REUSEPORT a second live server on the same port still fails with "address in use".
  const int one = 1, zero = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Fail(ListenError(addr, fmt::format("bind: {}", std::strerror(errno))));
  }
  if (::listen(fd.Get(), 128) != 0) {
    return Fail(ListenError(addr, fmt::format("listen: {}", std::strerror(errno))));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  char ip[INET6_ADDRSTRLEN] = "";
  int bound_port = 0;
  std::string bound_addr;
  if (bound.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
    bound_port = ntohs(v6->sin6_port);
    bound_addr = fmt::format("[{}]:{}", ip, bound_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    bound_port = ntohs(v4->sin_port);
    bound_addr = fmt::format("{}:{}", ip, bound_port);
  }
  return std::unique_ptr<HTTPServer>(new HTTPServer(
      std::move(fd), bound_port, std::move(bound_addr), std::move(handler), options));
}

HTTPServer::HTTPServer(UniqueFd listener, int port, std::string address, HandlerFunc handler,
                       ServerOptions options)
    : listener_(std::move(listener)),
      port_(port),
      address_(std::move(address)),
      handler_(std::move(handler)),
      options_(options) {
  int fds[2];
  if (OpenPipe(fds, /*nonblocking=*/true) == 0) {
    wake_read_.Reset(fds[0]);
    wake_write_.Reset(fds[1]);
  }
}

HTTPServer::~HTTPServer() { Shutdown(std::chrono::milliseconds(0)); }

Status HTTPServer::Serve() {
  while (!Stopping()) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "serve: poll"));
    }
    if (Stopping() || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(AcceptCloexec(listener_.Get()));
    if (!conn.Valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail(Error::FromErrno(errno, "serve: accept"));
    }
    std::unique_lock lock(mu_);
    if (threads_ >= options_.max_connections) {
      lock.unlock();
      SendAll(conn.Get(), Serialize(PlainError(503), false, false));
      continue;
    }
    const std::uint64_t id = next_id_++;
    conns_[id] = {conn.Get(), false};
    ++threads_;
    lock.unlock();
    std::thread([this, id, c = std::move(conn)]() mutable { ServeConnection(id, std::move(c)); }).detach();
  }
  // No new connections from here on; the ones in progress end through Shutdown.
  listener_.Reset();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return threads_ == 0; });
  return Ok();
}

void HTTPServer::SetBusy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mu_);
  conns_[id].busy = busy;
}

void HTTPServer::ServeConnection(std::uint64_t id, UniqueFd fd) {
  std::string buf;
  bool keep_alive = true;
  bool linger = false;  // the last answer went out and the client may still be sending
  while (keep_alive && !Stopping()) {
    // Read one request head within the deadline.
    const auto deadline = Clock::now() + options_.header_timeout;
    Request req;
    std::size_t consumed = 0;
    ParseResult parsed = buf.empty() ? ParseResult::kIncomplete : ParseRequestHead(buf, req, consumed);
    bool closed = false;
    while (parsed == ParseResult::kIncomplete) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        closed = true;  // the head did not arrive in time
        break;
      }
      pollfd fds[2] = {{fd.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) {
        closed = true;
        break;
      }
      if (fds[1].revents & POLLIN) {
        // Shutting down: an idle connection goes at once; one with a partial head too.
        closed = true;
        break;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t got = ::recv(fd.Get(), chunk, sizeof chunk, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        closed = true;
        break;
      }
      if (buf.empty()) SetBusy(id, true);
      buf.append(chunk, static_cast<std::size_t>(got));
      parsed = ParseRequestHead(buf, req, consumed);
    }
    if (closed) break;
    SetBusy(id, true);

    Response resp;
    if (parsed == ParseResult::kBad) {
      resp = PlainError(400);
      keep_alive = false;
    } else if (parsed == ParseResult::kTooLarge) {
      resp = PlainError(431);
      keep_alive = false;
    } else {
      buf.erase(0, consumed);
      // No route reads a body, so a request that carries one ends the connection after its
      // answer instead of leaving unread bytes to be taken for the next request.
      keep_alive = req.KeepAlive() && !req.HasBody();
      try {
        resp = handler_(req);
      } catch (const std::exception&) {
        resp = PlainError(500);
      }
    }
    if (Stopping()) keep_alive = false;
    const bool head_only = parsed == ParseResult::kComplete && req.method == "HEAD";
    if (!SendAll(fd.Get(), Serialize(resp, keep_alive, head_only))) break;
    linger = !keep_alive;
    SetBusy(id, false);
  }
  if (linger) LingerAndClose(fd.Get());
  std::lock_guard lock(mu_);
  conns_.erase(id);
  fd.Reset();
  --threads_;
  cv_.notify_all();
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  if (!stopping_.exchange(true)) {
    if (wake_write_.Valid()) (void)!::write(wake_write_.Get(), "x", 1);
  }
  std::unique_lock lock(mu_);
  // Answers in progress get the grace period; then every socket is shut so the threads end.
  cv_.wait_for(lock, grace, [&] { return threads_ == 0; });
  for (auto& [id, conn] : conns_) ::shutdown(conn.fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace vantrel::web
