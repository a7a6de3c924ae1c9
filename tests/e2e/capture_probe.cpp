// Runs the live capturer until SIGINT or SIGTERM and prints what reaches the sink, one line
// per call, tab-separated:
//   dns  <host> <ip> <pid> <ttl>
//   flow <pid> <name> <ip> <port> <proto> <domain> <attribution> <direction> <out> <in>
// Run with VANTREL_DEBUG set: the "capturing on" line on standard error shows the device is
// open. For the live capture test.
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "collector/live.h"

namespace {

vantrel::StopCondition* g_stop = nullptr;
void OnSignal(int) { g_stop->Stop(); }

class PrintingSink final : public vantrel::collector::Sink {
 public:
  void OnDNS(const vantrel::model::DNSAnswer& a) override {
    fmt::print("dns\t{}\t{}\t{}\t{}\n", a.host, a.ip, a.pid, a.ttl);
    std::fflush(stdout);
  }
  void OnFlow(const vantrel::model::Flow& f) override {
    fmt::print("flow\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", f.pid, f.process_name, f.remote_ip,
               f.remote_port, f.proto, f.domain, vantrel::model::AttributionLabel(f.attribution),
               f.direction, f.bytes_out, f.bytes_in);
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  vantrel::StopCondition stop;
  g_stop = &stop;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  PrintingSink sink;
  auto capturer = vantrel::collector::NewCapturer();
  if (auto s = capturer->Run(stop, sink); !s) {
    std::fprintf(stderr, "capture_probe: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
