#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vantrel::web {
namespace {

using Clock = std::chrono::steady_clock;

Error ListenError(const std::string& addr, std::string_view what) {
  return MakeError(ErrorCode::kIO, "listen tcp {}: {}", addr, what);
}

// Splits "host:port"; the host may be empty or a bracketed IPv6 address.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& why) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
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
    // "::1:80" leaves the host "::1": without brackets it is unclear where the address ends and
    // the port begins.
    why = fmt::format("address {}: too many colons in address", addr);
    return false;
  }
  // The length and digit checks run before std::stoi, which therefore sees at most 99999 and
  // cannot throw. "70000" passes them and fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    why = fmt::format("address {}: invalid port", addr);
    return false;
  }
  return true;
}

// Builds the answers the server gives without the handler's help; for 400 the body is "400 Bad
// Request".
Response PlainError(int status) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  r.body = fmt::format("{} {}", status, StatusText(status));
  return r;
}

// The most a stream is asked for at once: the daemon asks for more only when the last part
// has gone into the socket, so no more of a stream is produced ahead of the client.
constexpr std::size_t kStreamBlock = 32 * 1024;
// The kernel's send buffer for a streamed answer (Linux doubles it): what a client that stops
// reading leaves queued in the kernel, instead of the megabytes the buffer grows to by itself.
constexpr int kStreamSendBuffer = 128 * 1024;
// How long a stream runs before a newcomer may displace it.
constexpr auto kStreamGrace = std::chrono::seconds(1);
// Connections the daemon takes beyond max_connections: room for the newcomers that displace
// others while the displaced ones are still closing.
constexpr std::size_t kConnectionReserve = 64;

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, std::size_t key_size,
                         const char* value, std::size_t value_size) {
  static_cast<Request*>(cls)->headers.emplace_back(
      std::string(key, key_size), value == nullptr ? std::string() : std::string(value, value_size));
  return MHD_YES;
}

// The client's address as text, without the port ("127.0.0.1", "::1").
std::string PeerOf(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, ip, sizeof ip);
  } else if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip, sizeof ip);
  }
  return ip;
}

// Markers of a request's progress: its head is in; its answer is queued (a body is not read).
char head_marker;
// Just the addresses of the two markers count: OnRequest stores one in *con_cls to tell its next
// call how far the request has come.
char answered_marker;

}  // namespace

// A streamed body on its way out, and what the server counts of it.
struct HTTPServer::Stream {
  BodyStream body;
  HTTPServer* server;
  MHD_Connection* connection;

  static ssize_t Read(void* cls, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    auto* self = static_cast<Stream*>(cls);
    std::ptrdiff_t n = -1;  // a throw breaks the answer off, as an error does
    try {
      n = self->body(buf, max);
    } catch (const std::exception&) {
    }
    if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    std::lock_guard lock(self->server->mu_);
    if (const auto it = self->server->conns_.find(self->connection);
        it != self->server->conns_.end()) {
      it->second.streamed += static_cast<std::uint64_t>(n);
    }
    return static_cast<ssize_t>(n);
  }
  static void Free(void* cls) { delete static_cast<Stream*>(cls); }
};

// The daemon's callbacks; `cls` is the server.
struct HTTPServer::Callbacks {
  static void OnConnection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                           MHD_ConnectionNotificationCode toe) {
    auto* self = static_cast<HTTPServer*>(cls);
    std::lock_guard lock(self->mu_);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* addr =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      Conn& conn = self->conns_[connection];
      conn.fd = fd == nullptr ? -1 : fd->connect_fd;
      conn.peer = PeerOf(addr == nullptr ? nullptr : addr->client_addr);
      conn.since = Clock::now();
      self->MakeRoom(conn.peer);
    } else {
      self->conns_.erase(connection);
      self->cv_.notify_all();
    }
  }

  // Called once the request line is in, before the headers: keeps the target as sent.
  static void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
    auto* self = static_cast<HTTPServer*>(cls);
    std::lock_guard lock(self->mu_);
    if (const auto it = self->conns_.find(connection); it != self->conns_.end()) {
      it->second.raw_uri = uri;
    }
    // The daemon uses this result as the request's initial *con_cls, and OnRequest takes null to
    // mean its first call.
    return nullptr;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* /*url*/,
                              const char* method, const char* version,
                              const char* /*upload_data*/, std::size_t* upload_data_size,
                              void** con_cls) {
    auto* self = static_cast<HTTPServer*>(cls);
    if (*con_cls == &answered_marker) {
      *upload_data_size = 0;  // no route reads a body
      return MHD_YES;
    }
    if (*con_cls == nullptr) {
      // The head is complete. Without a body the answer comes on the next call, which keeps
      // the connection open for the next request; with one it comes now, and the daemon
      // closes the connection after it instead of reading a body nobody wants.
      const Request head = ReadHead(self, connection, method, version);
      const MHD_ConnectionInfo* size =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
      if (size == nullptr || !WellFormedHead(head, size->header_size)) {
        *con_cls = &answered_marker;
        return Queue(self, connection, PlainError(400), /*close=*/true);
      }
      if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") ==
          nullptr) {
        const char* length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        if (length == nullptr ||
            std::string_view(length).find_first_not_of('0') == std::string_view::npos) {
          *con_cls = &head_marker;
          return MHD_YES;
        }
      }
    }
    *con_cls = &answered_marker;
    Request req = ReadHead(self, connection, method, version);
    bool stopping = false;
    {
      std::lock_guard lock(self->mu_);
      stopping = self->stopping_;
    }
    const std::size_t question = req.target.find('?');
    auto path = PercentDecode(std::string_view(req.target).substr(0, question), false);
    Response resp;
    if (!path || !req.target.starts_with('/')) {
      resp = PlainError(400);
    } else {
      req.path = std::move(*path);
      if (question != std::string::npos) req.query = req.target.substr(question + 1);
      try {
        resp = self->handler_(req);
      } catch (const std::exception&) {
        resp = PlainError(500);
      }
    }
    if (resp.stream) {
      std::lock_guard lock(self->mu_);
      if (!self->AdmitStream(connection)) {
        resp = PlainError(503);
        resp.SetHeader("Retry-After", "1");
      }
    }
    return Queue(self, connection, std::move(resp), stopping);
  }

  // The head of the request on `connection` as the routes see it, without path and query.
  static Request ReadHead(HTTPServer* self, MHD_Connection* connection, const char* method,
                          const char* version) {
    Request req;
    req.method = method;
    req.version = version;
    {
      std::lock_guard lock(self->mu_);
      if (const auto it = self->conns_.find(connection); it != self->conns_.end()) {
        it->second.busy = true;
        req.target = it->second.raw_uri;
      }
    }
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CollectHeader, &req);
    return req;
  }

  // Queues `resp` on `connection`, with "Connection: close" when `close`.
  static MHD_Result Queue(HTTPServer* self, MHD_Connection* connection, Response resp,
                          bool close) {
    MHD_Response* out = nullptr;
    if (resp.stream) {
      out = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, kStreamBlock, &Stream::Read,
          new Stream{.body = std::move(resp.stream), .server = self, .connection = connection},
          &Stream::Free);
    } else if (resp.shared_body) {
      auto* held = new std::shared_ptr<const std::string>(std::move(resp.shared_body));
      out = MHD_create_response_from_buffer_with_free_callback_cls(
          (*held)->size(), const_cast<char*>((*held)->data()),
          [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, held);
      if (out == nullptr) delete held;
    } else {
      out = MHD_create_response_from_buffer(resp.body.size(), resp.body.data(),
                                            MHD_RESPMEM_MUST_COPY);
    }
    if (out == nullptr) return MHD_NO;
    for (const auto& [k, v] : resp.headers) {
      if (k == "Content-Length" || k == "Connection" || k == "Transfer-Encoding") continue;
      MHD_add_response_header(out, k.c_str(), v.c_str());
    }
    if (close) MHD_add_response_header(out, "Connection", "close");
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(resp.status), out);
    MHD_destroy_response(out);
    return queued;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode /*toe*/) {
    auto* self = static_cast<HTTPServer*>(cls);
    *con_cls = nullptr;
    std::lock_guard lock(self->mu_);
    if (const auto it = self->conns_.find(connection); it != self->conns_.end()) {
      it->second.busy = false;
      it->second.since = Clock::now();
      it->second.raw_uri.clear();
      it->second.streaming = false;
    }
    self->cv_.notify_all();
  }
};

// The pointer refers into the headers vector, so a later SetHeader may leave it dangling or change
// the text behind it.
const std::string* Response::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Replaces the value in place when the exact name is present, so the header keeps its position and
// is not sent twice.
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
    case 304:
      return "Not Modified";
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
  // A long queue of connections not yet accepted: a burst of them (one client opening
  // hundreds at once) must not fill it, or a newcomer's connection waits for a resent SYN.
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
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
  std::unique_ptr<HTTPServer> server(new HTTPServer(
      std::move(fd), bound_port, std::move(bound_addr), std::move(handler), options));
  TRY(server->Start());
  return server;
}

HTTPServer::HTTPServer(UniqueFd listener, int port, std::string address, HandlerFunc handler,
                       ServerOptions options)
    : listener_(std::move(listener)),
      port_(port),
      address_(std::move(address)),
      handler_(std::move(handler)),
      options_(options) {}

Status HTTPServer::Start() {
  const auto idle = static_cast<unsigned>(std::max<std::int64_t>(1, options_.idle_timeout.count()));
  // No error log: a client's malformed request is answered, not reported on stderr.
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC |
          MHD_USE_SUPPRESS_DATE_NO_CLOCK,
      0, nullptr, nullptr, &Callbacks::OnRequest, this, MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(listener_.Get()), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(options_.max_connections + kConnectionReserve),
      MHD_OPTION_CONNECTION_TIMEOUT, idle,
      MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::OnCompleted, this, MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::OnUri, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return Fail(MakeError(ErrorCode::kIO, "listen tcp {}: cannot start the HTTP daemon", address_));
  }
  watchdog_ = std::thread([this] { Watch(); });
  return Ok();
}

// With no grace, answers still in progress are not waited for before the daemon is stopped. After
// a completed Shutdown this returns at once.
HTTPServer::~HTTPServer() { Shutdown(std::chrono::milliseconds(0)); }

void HTTPServer::Cut(Conn& conn) {
  if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  conn.cut = true;
}

void HTTPServer::MakeRoom(const std::string& peer) {
  std::size_t total = 0, same = 0;
  for (const auto& [connection, conn] : conns_) {
    if (conn.cut) continue;
    ++total;
    if (conn.peer == peer) ++same;
  }
  const bool per_ip = same > options_.max_connections_per_ip;
  if (!per_ip && total <= options_.max_connections) return;
  Conn* oldest = nullptr;
  for (auto& [connection, conn] : conns_) {
    if (conn.cut || conn.busy || conn.fd < 0 || (per_ip && conn.peer != peer)) continue;
    if (oldest == nullptr || conn.since < oldest->since) oldest = &conn;
  }
  if (oldest != nullptr) Cut(*oldest);
}

bool HTTPServer::AdmitStream(MHD_Connection* connection) {
  const auto it = conns_.find(connection);
  if (it == conns_.end()) return false;
  const auto now = Clock::now();
  std::size_t streams = 0;
  Conn* slowest = nullptr;
  double slowest_rate = 0;
  for (auto& [other, conn] : conns_) {
    if (!conn.streaming || conn.cut) continue;
    ++streams;
    const std::chrono::duration<double> ran = now - conn.stream_since;
    if (ran < kStreamGrace) continue;
    const double rate = static_cast<double>(conn.streamed) / ran.count();
    if (slowest == nullptr || rate < slowest_rate) {
      slowest = &conn;
      slowest_rate = rate;
    }
  }
  if (streams >= options_.max_streams) {
    if (slowest == nullptr) return false;
    Cut(*slowest);
  }
  Conn& conn = it->second;
  conn.streaming = true;
  conn.stream_since = now;
  conn.streamed = 0;
  if (conn.fd >= 0) {
    ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
  }
  return true;
}

// Cuts off connections whose request head is overdue (a trickling client, an idle keep-alive
// connection), and once shutdown has begun every connection not answering a request. Shutting
// the socket down wakes the connection's thread, which then closes it.
void HTTPServer::Watch() {
  // The lock is held for the whole scan and given up during the wait below, which is when
  // callbacks can change conns_.
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const auto now = Clock::now();
    for (auto& [connection, conn] : conns_) {
      // A connection already cut stays in the map until the daemon reports it closed; the flag
      // avoids shutting it down again on each pass.
      if (conn.busy || conn.cut || conn.fd < 0) continue;
      if (stopping_ || now - conn.since >= options_.header_timeout) {
        ::shutdown(conn.fd, SHUT_RDWR);
        conn.cut = true;
      }
    }
    // Nothing signals a passing deadline, so the loop polls: with a header_timeout of 5000 ms, a
    // connection is cut roughly 5.0 to 5.1 s after its start time.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// Requests are served on the daemon's threads; this just blocks the caller, and returns
// immediately if the server has already stopped.
Status HTTPServer::Serve() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return Ok();
}

void HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  // A second caller does not repeat the steps below but waits for the first to finish them.
  if (stopping_) {
    cv_.wait(lock, [&] { return stopped_; });
    return;
  }
  stopping_ = true;
  // Wakes the watchdog so that it cuts idle connections now rather than at its next poll.
  cv_.notify_all();
  if (daemon_ != nullptr) {
    // mu_ must be free around the daemon calls: the callbacks lock it, and MHD_stop_daemon joins
    // the threads that run them, so holding it would deadlock.
    lock.unlock();
    // No new connections from here on; the listening socket is ours again to close.
    if (MHD_quiesce_daemon(daemon_) >= 0) {
      listener_.Reset();
    } else {
      (void)listener_.Release();  // the daemon closes it
    }
    lock.lock();
    // Answers in progress get the grace period.
    cv_.wait_for(lock, grace, [&] {
      // Idle connections do not count here, so the wait ends as soon as no request is being
      // answered, or when the grace period runs out.
      return std::none_of(conns_.begin(), conns_.end(),
                          [](const auto& c) { return c.second.busy; });
    });
    lock.unlock();
    MHD_stop_daemon(daemon_);  // closes what is left and joins the connection threads
    lock.lock();
    daemon_ = nullptr;
  }
  // Set after the daemon has stopped, so that Serve returns with the connections already closed.
  stopped_ = true;
  cv_.notify_all();
  // The watchdog needs mu_ to see stopped_ and leave its loop, so joining it with the lock held
  // would never finish.
  lock.unlock();
  if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace vantrel::web
