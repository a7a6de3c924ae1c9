// Names through the whole packet loop, from capture files: an address that serves many names
// to two processes, and DNS answers carried over TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "base/stop.h"
#include "collector/collector_testing.h"
#include "collector/pktap.h"
#include "collector/savefile.h"
#include "names/names_testing.h"

namespace vantrel::collector {
namespace {

using testing::At;
using testing::Buffer;
using testing::kACK;
using testing::kPSH;
using testing::kSYN;

constexpr std::uint8_t kTCPProto = 6;
constexpr std::uint8_t kUDPProto = 17;
constexpr char kLocal[] = "192.0.2.10";
// The engine starts a flow only for a remote that model::IsRoutableRemote accepts, so an address
// used here as a remote has to pass that check or its packets leave no flow to compare.
constexpr char kShared[] = "198.51.100.7";
constexpr char kResolver[] = "192.0.2.53";

// A capture file that goes away with the test.
class TempCapture {
 public:
  // mkstemp makes the file, which reserves the name, and writes the chosen letters over the X's in
  // `name` itself, so the path is copied only afterwards. The descriptor is closed at once because
  // the tests write and read the file by path.
  TempCapture() {
    char name[] = "/tmp/vantrel-names-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~TempCapture() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the file through the real capturer to its end and returns the flows in the order the sink
// got them. Nothing fires `stop`, so the end of the file ends the run. A failed run is reported by
// EXPECT_TRUE, but the flows seen until then are still returned. Setting the debug switch off
// keeps VANTREL_DEBUG in the environment from adding output.
std::vector<model::Flow> Replay(const std::string& path) {
  EngineOptions options;
  options.debug.on = false;
  SavefileCapturer capturer(path, options);
  testing::RecordingSink sink;
  StopCondition stop;
  EXPECT_TRUE(capturer.Run(stop, sink));
  return sink.flows;
}

Buffer Hello(const std::string& name) {
  return names::testing::Record(
      22, names::testing::ClientHello(names::testing::ServerNameExtension({{0, name}})));
}

// The ClientHello goes straight into a CRYPTO frame at offset 0, without the TLS record that Hello
// puts around it. QUIC derives the keys of an Initial packet from its destination connection ID,
// so `id`, its first byte, gives each connection its own ID and keys.
Buffer QuicInitial(const std::string& name, std::uint8_t id) {
  names::testing::InitialSpec spec;
  spec.dcid = {id, 2, 3, 4, 5, 6, 7, 8};
  const Buffer hello =
      names::testing::ClientHello(names::testing::ServerNameExtension({{0, name}}));
  return names::testing::SealInitial(spec, names::testing::CryptoFrame(0, hello));
}

Buffer Get(const std::string& host) {
  return testing::Text("GET / HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
}

// One process's packets to and from the shared address, as PKTAP records.
struct Process {
  testing::CaptureFileWriter& w;
  std::int32_t pid;
  std::string comm;
  double& clock;  // every packet 20 ms after the last: the whole file spans under a second

  // `out` sets the address order and the PKTAP direction flag together; the engine picks the
  // flow's remote end by direction, so the two must agree. `wire` is only the length the record
  // claims, and is mostly larger than the IP packet: the SYNs claim 60 and more but count as 40.
  void Add(bool out, const char* remote, std::uint8_t proto, Bytes segment, std::uint32_t wire) {
    const Buffer ip = out ? testing::IP(kLocal, remote, proto, segment)
                          : testing::IP(remote, kLocal, proto, segment);
    testing::PktapSpec spec{pid, comm, out ? kPktapFlagOut : kPktapFlagIn};
    w.Add(At(clock), testing::Pktap(spec, testing::Ethernet(ip)), wire);
    clock += 0.02;
  }
  // Outgoing payloads all start at sequence number 1000, so a connection's first one directly
  // follows its SYN at 999. Flow bytes are summed by packet, so a later payload that repeats the
  // number still counts.
  void Tcp(bool out, std::uint16_t local, std::uint16_t remote, Bytes payload, std::uint32_t wire,
           std::uint8_t flags = kACK | kPSH) {
    Add(out, kShared, kTCPProto,
        // A SYN's own number comes just before the first payload byte's.
        out ? testing::TCP(local, remote, payload, flags, (flags & kSYN) != 0 ? 999 : 1000)
            : testing::TCP(remote, local, payload, flags, 5000),
        wire);
  }
  void Udp(bool out, std::uint16_t local, std::uint16_t remote, Bytes payload, std::uint32_t wire) {
    Add(out, kShared, kUDPProto,
        out ? testing::UDP(local, remote, payload) : testing::UDP(remote, local, payload), wire);
  }
};

TEST(CaptureNamesTest, OneAddressServesManyNamesToTwoProcesses) {
  TempCapture file;
  {
    testing::CaptureFileWriter w(file.Path(), kLinkPKTAP);
    double clock = 0;
    Process browser{w, 100, "Browser", clock};
    Process updater{w, 200, "Updater", clock};
    const Buffer reply(40, 0x17);
    // The updater's resolver names the address first; a connection of its own that never
    // names its server counts to that answer.
    updater.Add(false, kResolver, kUDPProto,
                testing::UDP(
                    53, 41000,
                    testing::DNSResponse("api.shared.example", {{.data = testing::Addr(kShared)}})),
                100);
    // Connections interleave as a browser's do.
    browser.Tcp(true, 50001, 443, {}, 60, kSYN);
    browser.Tcp(true, 50002, 443, {}, 61, kSYN);
    browser.Tcp(false, 50001, 443, {}, 62, kSYN | kACK);
    browser.Tcp(true, 50001, 443, Hello("www.shared.example"), 600);
    browser.Tcp(false, 50002, 443, {}, 63, kSYN | kACK);
    updater.Tcp(true, 50100, 443, Hello("www.shared.example"), 700);
    browser.Tcp(true, 50003, 80, Get("a.hosted.example"), 400);
    browser.Tcp(true, 50002, 443, Hello("shared.example"), 650);
    browser.Tcp(false, 50001, 443, reply, 5000);
    browser.Tcp(true, 50004, 80, Get("b.hosted.example"), 410);
    browser.Udp(true, 50005, 443, QuicInitial("quic.shared.example", 1), 1250);
    updater.Udp(true, 50101, 443, QuicInitial("updates.shared.example", 2), 1251);
    browser.Tcp(false, 50003, 80, reply, 2000);
    updater.Tcp(true, 50102, 443, {}, 64, kSYN);
    browser.Tcp(false, 50002, 443, reply, 3000);
    updater.Tcp(false, 50102, 443, {}, 65, kSYN | kACK);
    browser.Tcp(false, 50004, 80, reply, 2100);
    updater.Tcp(true, 50102, 443, testing::Text("\x01\x02 not a first flight"), 90);
    browser.Udp(false, 50005, 443, reply, 1200);
    updater.Udp(false, 50101, 443, reply, 1300);
    updater.Tcp(false, 50100, 443, reply, 800);
    updater.Tcp(false, 50102, 443, reply, 66);
    browser.Tcp(true, 50001, 443, reply, 70);  // after other names on the same address
    ASSERT_LT(clock, 1.0);
    w.Close();
  }

  using Key = std::tuple<std::string, std::string, std::uint16_t, std::string>;
  using Value = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
  std::map<Key, Value> got;
  for (const model::Flow& f : Replay(file.Path())) {
    if (f.remote_ip.ToString() != kShared) continue;
    const Key key{f.process_name, f.domain, f.remote_port,
                  std::string(model::TransportName(f.proto))};
    EXPECT_EQ(got.count(key), 0u) << f.process_name << " " << f.domain;
    got[key] = {std::string(model::AttributionLabel(f.attribution)), f.bytes_out, f.bytes_in,
                f.connections};
  }
  // Bytes are the payloads after the IP and TCP or UDP headers (the records above are captured
  // whole; the reply of 66 bytes on the wire carried 26). Each name stands for one connection.
  const std::map<Key, Value> want = {
      {{"Browser", "www.shared.example", 443, "tcp"}, {"direct_sni", 171, 40, 1}},
      {{"Browser", "shared.example", 443, "tcp"}, {"direct_sni", 137, 40, 1}},
      {{"Browser", "a.hosted.example", 80, "tcp"}, {"direct_http_host", 55, 40, 1}},
      {{"Browser", "b.hosted.example", 80, "tcp"}, {"direct_http_host", 55, 40, 1}},
      {{"Browser", "quic.shared.example", 443, "udp"}, {"direct_sni", 1052, 40, 1}},
      {{"Updater", "www.shared.example", 443, "tcp"}, {"direct_sni", 141, 40, 1}},
      {{"Updater", "updates.shared.example", 443, "udp"}, {"direct_sni", 1053, 40, 1}},
      {{"Updater", "api.shared.example", 443, "tcp"}, {"dns_correlated", 21, 26, 1}},
  };
  EXPECT_EQ(got, want);
}

// A capture that joins a connection late still names it by the request that follows a
// keep-alive probe (the byte before the next one to send, sent again with nothing new, or an
// empty segment at that number). Where the capture saw the SYN, a probe before the first
// flight is placed before it. A connection whose first segment seen carries data of its own
// is settled by it, and a request later in it names nothing.
TEST(CaptureNamesTest, KeepAliveProbesDoNotSettleAConnectionJoinedLate) {
  struct Segment {
    bool out;
    std::uint32_t sequence;
    std::string payload;
    std::uint8_t flags = kACK;
  };
  const std::string get = "GET /next HTTP/1.1\r\nHost: late.hosted.example\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::string want;  // the flow's name
  };
  const std::vector<Case> cases = {
      {"one-byte probe",
       {{true, 4999, std::string(1, '\0')}, {false, 9000, ""}, {true, 5000, get, kACK | kPSH}},
       "late.hosted.example"},
      {"probe answered, probed again",
       {{true, 4999, std::string(1, '\0')},
        {false, 9000, ""},
        {true, 4999, std::string(1, '\0')},
        {true, 5000, get, kACK | kPSH}},
       "late.hosted.example"},
      {"empty probe", {{true, 4999, ""}, {true, 5000, get, kACK | kPSH}}, "late.hosted.example"},
      {"probe before the first flight",
       {{true, 4999, "", kSYN},
        {false, 8999, "", kSYN | kACK},
        {true, 4999, std::string(1, '\0')},
        {true, 5000, get, kACK | kPSH}},
       "late.hosted.example"},
      {"data first",
       {{true, 4990, "\x01\x02 a body goes on", kACK | kPSH}, {true, 5010, get, kACK | kPSH}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCapture file;
    {
      testing::CaptureFileWriter w(file.Path(), kLinkPKTAP);
      double clock = 0;
      Process browser{w, 100, "Browser", clock};
      for (const Segment& s : c.segments) {
        const Buffer payload = testing::Text(s.payload);
        browser.Add(s.out, kShared, kTCPProto,
                    s.out ? testing::TCP(50010, 80, payload, s.flags, s.sequence)
                          : testing::TCP(80, 50010, payload, s.flags, s.sequence),
                    0);
      }
      w.Close();
    }
    const std::vector<model::Flow> flows = Replay(file.Path());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].domain, c.want);
    EXPECT_EQ(std::string(model::AttributionLabel(flows[0].attribution)),
              c.want.empty() ? "none" : "direct_http_host");
    EXPECT_EQ(flows[0].connections, 1);
    EXPECT_EQ(flows[0].first_at, At(0));  // from the first packet seen, the probe's or the SYN's
  }
}

// A DNS response in two segments, with its length alone in the first, after the server's
// SYN-ACK; another in the same connection later. Each names the connection that follows it.
TEST(CaptureNamesTest, AnswersOverTcpNameTheFollowingConnection) {
  TempCapture file;
  const auto framed = [](const std::string& name, const char* address) {
    const Buffer a = testing::Addr(address);
    const std::uint16_t type = a.size() == 16 ? 28 : 1;  // AAAA or A
    const Buffer m = testing::DNSResponse(name, {{.type = type, .data = a}});
    return testing::Concat(
        {Buffer{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())}, m});
  };
  {
    testing::CaptureFileWriter w(file.Path(), kLinkRawFile);
    const auto in = [&](double at, std::uint32_t seq, Bytes payload, std::uint8_t flags) {
      w.Add(At(at), testing::IP(kResolver, kLocal, kTCPProto,
                                testing::TCP(53, 41000, payload, flags, seq)));
    };
    const auto out = [&](double at, const char* remote, std::uint16_t port, Bytes payload) {
      const char* local =
          std::string_view(remote).find(':') != std::string_view::npos ? "2001:db8::10" : kLocal;
      w.Add(At(at), testing::IP(local, remote, kTCPProto,
                                testing::TCP(42000, port, payload, kACK | kPSH, 1)));
    };
    const Buffer first = framed("tcp-answer.example", "198.51.100.21");
    const Buffer both = testing::Concat(
        {framed("second.example", "198.51.100.22"), framed("third.example", "2001:db8::23")});
    in(1, 7000, {}, kSYN | kACK);
    in(1.1, 7001, Bytes(first).first(2), kACK | kPSH);
    in(1.2, 7003, Bytes(first).subspan(2), kACK | kPSH);
    out(1.3, "198.51.100.21", 22, testing::Text("SSH-2.0-client\r\n"));
    in(2, 7001 + static_cast<std::uint32_t>(first.size()), both, kACK | kPSH);
    out(2.1, "198.51.100.22", 22, testing::Text("SSH-2.0-client\r\n"));
    out(2.2, "2001:db8::23", 22, testing::Text("SSH-2.0-client\r\n"));
    w.Close();
  }
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const model::Flow& f : Replay(file.Path())) {
    if (f.remote_port == 22) {
      got[f.remote_ip.ToString()] = {f.domain, std::string(model::AttributionLabel(f.attribution))};
    }
  }
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"198.51.100.21", {"tcp-answer.example", "dns_correlated"}},
      {"198.51.100.22", {"second.example", "dns_correlated"}},
      {"2001:db8::23", {"third.example", "dns_correlated"}},
  };
  EXPECT_EQ(got, want);
}

// Who received the answer a name comes from decides its label: another program's answer names
// an address-only connection as dns_other_app (two curls that looked nothing up borrow dig's),
// the process's own or its program's as dns_correlated. A flow to a DNS server is named by the questions it asks (each query from a
// port of its own a flow of its own, a response whose query was not seen by its question),
// never by the names of the server's address.
TEST(CaptureNamesTest, BorrowedNamesAreMarkedAndDnsFlowsNamedByTheirQuestions) {
  TempCapture file;
  constexpr char kOwn[] = "198.51.100.11";
  {
    testing::CaptureFileWriter w(file.Path(), kLinkPKTAP);
    double clock = 0;
    Process browser{w, 900, "browser", clock};
    Process dig{w, 300, "dig", clock};
    Process curl{w, 400, "curl", clock};
    Process curl_again{w, 401, "curl", clock};
    Process fetcher{w, 500, "fetcher", clock};
    const auto query = [](std::uint16_t port, const std::string& name) {
      return testing::UDP(port, 53, testing::DNSResponse(name, {}, false));
    };
    const auto answer = [](std::uint16_t port, const std::string& name, const char* address) {
      return testing::UDP(53, port,
                          testing::DNSResponse(name, {{.data = testing::Addr(address)}}));
    };
    const auto opaque = [](Process& p, std::uint16_t local, const char* remote,
                           std::uint16_t port) {
      p.Add(true, remote, kTCPProto, testing::TCP(local, port, {}, kSYN, 999), 60);
      p.Add(false, remote, kTCPProto, testing::TCP(port, local, {}, kSYN | kACK, 4999), 60);
      p.Add(true, remote, kTCPProto,
            testing::TCP(local, port, testing::Text("\x17\x03\x03 sealed"), kACK | kPSH, 1000), 0);
    };
    // The resolver's own address has a web name, which the browser looked up.
    browser.Add(false, kResolver, kUDPProto, answer(42000, "www.resolver.example", kResolver), 0);
    dig.Add(true, kResolver, kUDPProto, query(41000, "Telemetry.Example.NET"), 0);
    dig.Add(false, kResolver, kUDPProto, answer(41000, "telemetry.example.net", kShared), 0);
    dig.Add(true, kResolver, kUDPProto, query(41001, "second.example"), 0);
    dig.Add(false, kResolver, kUDPProto, answer(41001, "second.example", "198.51.100.9"), 0);
    dig.Add(false, kResolver, kUDPProto, answer(41002, "late.example", "198.51.100.10"), 0);
    opaque(curl, 50001, kShared, 443);
    opaque(curl_again, 50002, kShared, 443);
    fetcher.Add(false, kResolver, kUDPProto, answer(43000, "own.example", kOwn), 0);
    opaque(fetcher, 50003, kOwn, 8080);
    // One curl looks up, a later curl connects: the same program.
    Process curl_looks{w, 402, "curl", clock};
    Process curl_connects{w, 403, "curl", clock};
    curl_looks.Add(false, kResolver, kUDPProto, answer(44000, "cdn.example", "198.51.100.12"), 0);
    opaque(curl_connects, 50004, "198.51.100.12", 443);
    w.Close();
  }
  using Key = std::tuple<std::int32_t, std::string, std::uint16_t, std::string>;
  std::map<Key, std::string> got;
  for (const model::Flow& f : Replay(file.Path())) {
    EXPECT_TRUE(got.emplace(Key{f.pid, f.remote_ip.ToString(), f.remote_port, f.domain},
                            model::AttributionLabel(f.attribution))
                    .second)
        << f.pid << " " << f.domain;
  }
  const std::map<Key, std::string> want = {
      {{900, kResolver, 53, "www.resolver.example"}, "dns_query"},
      {{300, kResolver, 53, "telemetry.example.net"}, "dns_query"},
      {{300, kResolver, 53, "second.example"}, "dns_query"},
      {{300, kResolver, 53, "late.example"}, "dns_query"},
      {{400, kShared, 443, "telemetry.example.net"}, "dns_other_app"},
      {{401, kShared, 443, "telemetry.example.net"}, "dns_other_app"},
      {{500, kResolver, 53, "own.example"}, "dns_query"},
      {{500, kOwn, 8080, "own.example"}, "dns_correlated"},
      {{402, kResolver, 53, "cdn.example"}, "dns_query"},
      {{403, "198.51.100.12", 443, "cdn.example"}, "dns_correlated"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vantrel::collector
