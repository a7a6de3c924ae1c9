#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "cli/browser.h"
#include "cli/command.h"
#include "cli/root.h"
#include "web/handler.h"
#include "web/host_guard.h"
#include "web/http_server.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kHeaderTimeout = 5s;
constexpr std::chrono::milliseconds kShutdownGrace = 3s;

// SIGINT and SIGTERM, taken by a thread of their own: from construction on both are blocked in
// the constructing thread and in every thread it starts later, and the waiting thread receives
// them with sigwait. The first one shuts down the attached server gracefully. Finish (or the
// destructor) waits for a shutdown in progress, ends the waiting thread and restores the mask.
class ShutdownOnSignal {
 public:
  ShutdownOnSignal() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGINT);
    ::sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] { Wait(); });
  }
  ~ShutdownOnSignal() { Finish(); }
  ShutdownOnSignal(const ShutdownOnSignal&) = delete;
  ShutdownOnSignal& operator=(const ShutdownOnSignal&) = delete;

  // The server to shut down; a signal that came before is acted on now. `server` must stay
  // alive until Finish has returned.
  void Attach(web::HTTPServer* server) {
    std::lock_guard lock(mu_);
    server_ = server;
    cv_.notify_all();
  }

  bool Signaled() {
    std::lock_guard lock(mu_);
    return signaled_;
  }

  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      cv_.notify_all();
    }
    // Wakes sigwait when no signal came; the thread ignores it because ending_ is set. After a
    // real signal this join waits for the graceful shutdown to finish.
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  void Wait() {
    int sig = 0;
    ::sigwait(&set_, &sig);
    std::unique_lock lock(mu_);
    if (ending_) return;
    signaled_ = true;
    cv_.wait(lock, [&] { return server_ != nullptr || ending_; });
    web::HTTPServer* server = server_;
    lock.unlock();
    if (server != nullptr) server->Shutdown(kShutdownGrace);
  }

  sigset_t set_{};
  sigset_t old_{};
  std::mutex mu_;
  std::condition_variable cv_;
  web::HTTPServer* server_ = nullptr;  // guarded by mu_
  bool signaled_ = false;              // guarded by mu_
  bool ending_ = false;                // guarded by mu_
  std::thread thread_;
};

// The host part of a numeric "host:port" or "[v6]:port".
std::string_view HostOf(std::string_view addr) {
  addr = addr.substr(0, addr.rfind(':'));
  if (addr.size() >= 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
  return addr;
}

Status Serve(const Globals& globals, const std::string& addr, bool open) {
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  web::HandlerFunc handler = web::Harden(web::RequireLoopbackHost(addr, web::Handler(*store)));

  ShutdownOnSignal signals;
  auto server = web::HTTPServer::Listen(addr, std::move(handler), {.header_timeout = kHeaderTimeout});
  if (!server) {
    signals.Finish();
    return Fail(std::move(server).error());
  }
  // Only now is the address known for sure: a port 0 has become the port chosen.
  const std::string bound = (*server)->Address();
  const std::string_view host = HostOf(bound);
  const bool loopback = web::IsLoopbackHost(host);
  *globals.out << fmt::format("vantrel dashboard \u2192 http://{}  (Ctrl-C to stop)\n", bound);
  globals.out->flush();
  if (!loopback) {
    *globals.err << fmt::format(
        "warning: listening on {}, not on loopback: the inventory is open to anyone who can reach "
        "port {}\n",
        bound, (*server)->Port());
  }
  if (open) {
    // A wildcard address is no place to browse to; this machine reaches it on loopback.
    const bool wildcard = host == "0.0.0.0" || host == "::";
    const std::string url =
        "http://" + (wildcard ? fmt::format("127.0.0.1:{}", (*server)->Port()) : bound);
    if (Status started = OpenBrowser(url); !started) {
      // The dashboard is up all the same; the address is on the line above.
      *globals.err << "warning: could not open browser: " << started.error().Message() << " (open "
                   << url << " manually)\n";
    }
  }

  signals.Attach(server->get());
  const Status served = (*server)->Serve();
  signals.Finish();  // after a signal, waits for the graceful shutdown
  if (signals.Signaled()) return Ok();
  return served;
}

}  // namespace

Command NewServeCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("serve", "Serve the local dashboard (loopback) for browsing the inventory");
  struct Flags {
    std::string addr = "127.0.0.1:7373";
    bool open = false;
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_option(
         "--addr", flags->addr,
         "listen address (keep on loopback; any other address opens the inventory to the network)")
      ->capture_default_str();
  cmd->add_flag("--open", flags->open, "open the dashboard in your browser on start");
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags]() { return Serve(globals, flags->addr, flags->open); }};
}

}  // namespace vantrel::cli
