// The loopback dashboard's HTTP server, on GNU libmicrohttpd: one thread per connection, at
// most so many connections in all and from one address (a newcomer past a limit displaces the
// connection that has waited longest without a request), a deadline for each request head
// (which also ends idle keep-alive connections), a bound on the streamed answers in progress,
// heads that parse differently in different parsers refused, and a graceful shutdown that does
// not wait for idle connections.
#ifndef VANTREL_WEB_HTTP_SERVER_H_
#define VANTREL_WEB_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "web/http_request.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vantrel::web {

// Writes the next part of a streamed body into `buf` (at most `max` bytes) and returns its
// size; 0 ends the body, a negative value breaks the connection off (the answer is cut short).
using BodyStream = std::function<std::ptrdiff_t(char* buf, std::size_t max)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the body sent instead of `body`: shared, so that an answer kept for many
  // requests is never copied.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is produced by this instead of `body`, in chunks, while it is sent.
  BodyStream stream;

  void SetHeader(std::string name, std::string value);
  // The header's value (exact name), or nullptr.
  const std::string* FindHeader(std::string_view name) const;
};

// Answers one request. Called concurrently from the connection threads.
using HandlerFunc = std::function<Response(const Request&)>;

struct ServerOptions {
  // Time allowed for a request's head to arrive, counted from the connection's start or from
  // the end of the previous answer on it. A client that trickles bytes is cut off all the same,
  // and so is a keep-alive connection left idle that long.
  std::chrono::milliseconds header_timeout{5000};
  // Connections at once, in all and from one client address. A connection that arrives past
  // either limit closes the one (of that address, or of any for the total) that has waited
  // longest without a request in progress: idle keep-alive connections and heads still coming
  // in go first, so connections held open by one client cannot keep another from being
  // answered (on loopback every client has the same address). When every connection is
  // answering a request, the newcomer is closed instead.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_ip = 128;
  // Streamed answers (documents written while they are sent, each holding a database
  // connection) in progress at once. Past the limit a new one closes the slowest stream that
  // has run for a second, or when none has, is answered 503 with Retry-After.
  std::size_t max_streams = 16;
  // A connection on which nothing moves for this long (a client that stops reading) is closed.
  std::chrono::seconds idle_timeout{30};
};

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

class HTTPServer {
 public:
  // Binds and listens on `addr` ("host:port", "[v6]:port" or ":port" for every interface), and
  // starts answering. Fails with "listen tcp <addr>: <reason>", e.g. "bind: Address already in
  // use".
  static Result<std::unique_ptr<HTTPServer>> Listen(const std::string& addr, HandlerFunc handler,
                                                    ServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Waits until Shutdown has closed every connection.
  Status Serve();

  // Stops accepting, closes idle connections at once, lets answers in progress finish within
  // `grace`, then closes what is left. Thread-safe; returns when every connection is closed.
  void Shutdown(std::chrono::milliseconds grace);

  // The port actually bound (useful with port 0).
  int Port() const { return port_; }
  // The address actually bound, numeric: "127.0.0.1:7373", "[::]:41234" (port 0 replaced by
  // the port chosen, a host name by the address it resolved to).
  const std::string& Address() const { return address_; }

 private:
  struct Conn {
    int fd = -1;
    std::string peer;                             // the client's address, numeric
    std::chrono::steady_clock::time_point since;  // start, or end of the last answer
    bool busy = false;                            // a request is being answered
    bool cut = false;                             // shut down, closing
    std::string raw_uri;                          // the current request's target, as sent
    bool streaming = false;                       // the answer is a stream
    std::chrono::steady_clock::time_point stream_since;
    std::uint64_t streamed = 0;                   // bytes of the stream produced so far
  };
  struct Callbacks;
  struct Stream;

  HTTPServer(UniqueFd listener, int port, std::string address, HandlerFunc handler,
             ServerOptions options);
  Status Start();
  void Watch();
  // Past a connection limit, cuts the connection that has waited longest without a request
  // (the newcomer itself when every other one is answering). Requires mu_.
  void MakeRoom(const std::string& peer);
  // Whether `connection` may stream its answer, cutting the slowest stream to make room if
  // need be; marks it streaming. Requires mu_.
  bool AdmitStream(MHD_Connection* connection);
  // Shuts the connection's socket down; its thread then closes it. Requires mu_.
  static void Cut(Conn& conn);

  UniqueFd listener_;
  int port_;
  std::string address_;
  HandlerFunc handler_;
  ServerOptions options_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread watchdog_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<MHD_Connection*, Conn> conns_;  // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  bool stopped_ = false;                   // guarded by mu_
};

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HTTP_SERVER_H_
