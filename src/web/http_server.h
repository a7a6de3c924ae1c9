// A small HTTP/1.1 server for the loopback dashboard: one thread per connection (bounded),
// a deadline for each request head, keep-alive, and a graceful shutdown that does not wait for
// idle connections.
#ifndef VANTREL_WEB_HTTP_SERVER_H_
#define VANTREL_WEB_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "web/http_request.h"

namespace vantrel::web {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;

  void SetHeader(std::string name, std::string value);
};

// Answers one request. Called concurrently from the connection threads.
using HandlerFunc = std::function<Response(const Request&)>;

struct ServerOptions {
  // Time allowed for a request's head to arrive, counted from the connection's start or from
  // the end of the previous answer on it. A client that trickles bytes is cut off all the same.
  std::chrono::milliseconds header_timeout{5000};
  std::size_t max_connections = 256;
};

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

class HTTPServer {
 public:
  // Binds and listens on `addr` ("host:port", "[v6]:port" or ":port" for every interface).
  // Fails with "listen tcp <addr>: <reason>", e.g. "bind: Address already in use".
  static Result<std::unique_ptr<HTTPServer>> Listen(const std::string& addr, HandlerFunc handler,
                                                    ServerOptions options = {});
  ~HTTPServer();

  // Accepts and serves connections until Shutdown; then waits until every connection thread
  // has ended. Returns an error only when accepting fails for good.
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
    int fd;
    bool busy;  // a request is being read past its first byte or answered
  };

  HTTPServer(UniqueFd listener, int port, std::string address, HandlerFunc handler,
             ServerOptions options);
  void ServeConnection(std::uint64_t id, UniqueFd fd);
  void SetBusy(std::uint64_t id, bool busy);
  bool Stopping() const { return stopping_.load(); }

  UniqueFd listener_;
  UniqueFd wake_read_, wake_write_;  // written once on shutdown; wakes every poll
  int port_;
  std::string address_;
  HandlerFunc handler_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Conn> conns_;  // guarded by mu_
  std::uint64_t next_id_ = 0;            // guarded by mu_
  std::size_t threads_ = 0;              // guarded by mu_; running connection threads
};

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HTTP_SERVER_H_
