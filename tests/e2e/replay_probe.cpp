// Replays a capture file through the packet loop and prints each flow, tab-separated:
//   flow <ip> <port> <proto> <domain> <attribution>
// With --first-flights it prints instead how the clients' first flights look on the wire: per
// TCP connection the payload sizes of its segments up to the first 16 KiB, per QUIC connection
// each client Initial's frames in order (CRYPTO offset+length, PING, PADDING runs, ACK). For the
// reassembly end-to-end test.
#include <fmt/format.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "collector/packet.h"
#include "collector/savefile.h"
#include "collector/tcp_reassembly.h"
#include "model/ip.h"
#include "names/quic.h"

namespace {

using namespace vantrel;
using namespace vantrel::collector;

// Only flows produce output; DNS answers are accepted and dropped.
class PrintingSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer&) override {}
  void OnFlow(const model::Flow& f) override {
    fmt::print("flow\t{}\t{}\t{}\t{}\t{}\n", f.remote_ip, f.remote_port, f.proto, f.domain,
               model::AttributionLabel(f.attribution));
  }
};

std::string Endpoint(Bytes addr, std::uint16_t port) {
  return fmt::format("{}:{}", model::IPFromBytes(addr).ToString(), port);
}

// Walks the decrypted bytes frame by frame. A frame can only be passed if its length is known, so
// the walk ends at the first type it has no rule for and returns what it has collected so far.
std::string Frames(Bytes plaintext) {
  std::string out;
  ByteReader r(plaintext);
  std::size_t padding = 0;
  // Collapses a run of zero bytes into one entry. It must run before another frame is written and
  // once after the loop, or the run would be misplaced or lost: 00 00 01 00 gives PADDING×2 PING
  // PADDING×1.
  auto flush_padding = [&] {
    if (padding > 0) out += fmt::format(" PADDING×{}", padding);
    padding = 0;
  };
  while (const auto type = r.U8()) {
    if (*type == 0x00) {
      ++padding;
      continue;
    }
    flush_padding();
    if (*type == 0x01) {
      out += " PING";
    } else if (*type == 0x06) {
      // Offset comes before length on the wire, then the data, which is skipped. Bytes 06 00 05
      // plus five data bytes print CRYPTO[0+5]; if the data ends early, the line is marked as cut.
      const auto offset = r.QUICVarint();
      const auto length = r.QUICVarint();
      if (!offset || !length || !r.Skip(*length)) return out + " (cut)";
      out += fmt::format(" CRYPTO[{}+{}]", *offset, *length);
    } else if (*type == 0x02 || *type == 0x03) {
      // The ACK's variable-length body is not parsed, so frames behind it are not listed.
      out += " ACK";
      return out + " …";
    } else {
      return out + fmt::format(" frame 0x{:02x} …", *type);
    }
  }
  flush_padding();
  return out;
}

int DumpFirstFlights(const char* path) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path, errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "replay_probe: %s\n", errbuf);
    return 1;
  }
  const int link = pcap_datalink(p);
  // base is the sequence number of the first payload byte; bytes is the running total of sizes,
  // which are kept in capture order.
  struct TcpState {
    std::uint32_t base = 0;
    std::size_t bytes = 0;
    std::vector<std::size_t> sizes;
  };
  std::map<std::string, TcpState> tcp;
  std::map<std::string, names::InitialKeys> quic;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // pcap owns header and data and may reuse them on the next read, so TcpState keeps sizes rather
  // than views of the payload.
  while (pcap_next_ex(p, &header, &data) == 1) {
    const auto packet =
        Packet::Decode(static_cast<std::uint32_t>(link), Bytes(data, header->caplen));
    if (!packet) continue;
    const auto t = packet->DecodeTransport();
    if (!t) continue;
    // The key has a direction, so replies from the server fall under a different key.
    const std::string key = Endpoint(packet->Source(), t->source_port) + " > " +
                            Endpoint(packet->Destination(), t->destination_port);
    if (t->kind == Transport::kTCP) {
      if (t->source_port == 443 || t->source_port == 8080) continue;
      // Masks SYN and ACK and wants SYN alone; a SYN-ACK gives 0x12 and fails. SYN uses up one
      // sequence number, so a SYN at 1000 sets base to 1001. A repeated SYN starts the entry
      // afresh.
      if ((t->flags & 0x12) == 0x02) {
        tcp[key] = TcpState{t->sequence + 1, 0, {}};
        continue;
      }
      auto it = tcp.find(key);
      // Connections whose SYN is not in the capture are ignored. The limit is tested before
      // adding, so the last segment may overshoot it.
      if (it == tcp.end() || t->payload.empty() || it->second.bytes >= kMaxFirstFlight) continue;
      // The signed difference survives sequence wraparound: base 0xFFFFFFF0 and sequence 0x10 give
      // 32 and are kept, while a keep-alive at base - 1 gives -1 and is dropped.
      if (static_cast<std::int32_t>(t->sequence - it->second.base) < 0) continue;
      it->second.sizes.push_back(t->payload.size());
      it->second.bytes += t->payload.size();
      if (it->second.sizes.size() == 1) {
        const auto flight = ReadFirstFlight(t->payload);
        fmt::print("tcp  {}  first segment alone: {}\n", key,
                   flight.status == FirstFlight::kFound ? "names " + flight.evidence.domain
                                                        : std::string("no name"));
      }
      continue;
    }
    if (t->destination_port != 443) continue;
    const auto initial = names::ParseInitialHeader(t->payload);
    if (!initial) continue;
    // QUIC Initial keys come from the destination ID of the client's first Initial. Later Initials
    // may carry another ID but still use those keys, so they are derived once per connection.
    if (!quic.contains(key)) {
      const auto keys = names::DeriveClientInitial(initial->dcid);
      if (!keys) continue;
      quic[key] = *keys;
    }
    const auto plaintext = names::OpenInitial(t->payload, *initial, quic[key]);
    fmt::print("quic {}  Initial of {} bytes, dcid {} bytes:{}\n", key, t->payload.size(),
               initial->dcid.size(), plaintext ? Frames(*plaintext) : std::string(" (not opened)"));
  }
  for (const auto& [key, s] : tcp) {
    if (s.sizes.empty()) continue;
    std::string sizes;
    std::size_t n = 0;
    for (const std::size_t size : s.sizes) {
      // Lists at most four sizes; a fifth only adds the ellipsis.
      if (n++ == 4) break;
      sizes += fmt::format(" {}", size);
    }
    fmt::print("tcp  {}  payload segments:{}{}\n", key, sizes, s.sizes.size() > 4 ? " …" : "");
  }
  pcap_close(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-flights") return DumpFirstFlights(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: replay_probe [--first-flights] FILE\n");
    return 2;
  }
  EngineOptions options;
  options.debug.on = false;
  SavefileCapturer capturer(argv[1], options);
  PrintingSink sink;
  StopCondition stop;
  if (auto s = capturer.Run(stop, sink); !s) {
    std::fprintf(stderr, "replay_probe: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
