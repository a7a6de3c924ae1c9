// The dashboard's HTTP server for load tests (bench/dashboard_wrk.sh).
//
//   dashboard_server DB ADDR            the real routes over the database
//   dashboard_server DB ADDR BYTES      the same server answering every request with a fixed
//                                       body of BYTES bytes (the floor: no database, no JSON)
//
// Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "store/store.h"
#include "web/handler.h"
#include "web/http_server.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DB ADDR [FIXED_BYTES]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto store = store::Store::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  web::HandlerFunc handler = web::Handler(**store);
  if (argc == 4) {
    std::size_t bytes = 0;
    const std::string_view text = argv[3];
    std::from_chars(text.data(), text.data() + text.size(), bytes);
    auto body = std::make_shared<const std::string>(bytes, 'x');
    handler = [body](const web::Request&) {
      web::Response r;
      r.SetHeader("Content-Type", "application/json");
      r.body = *body;
      return r;
    };
  }
  auto server = web::HTTPServer::Listen(argv[2], std::move(handler));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (*server)->Shutdown(std::chrono::seconds(3));
  });
  std::printf("serving on %s\n", argv[2]);
  std::fflush(stdout);
  const auto served = (*server)->Serve();
  stopper.join();
  return served ? 0 : 1;
}
