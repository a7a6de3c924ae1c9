// Replays of small capture files written by the tests themselves, through the whole loop.
#include "collector/savefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "collector/collector_testing.h"
#include "collector/live_counts.h"
#include "collector/pktap.h"
#include "model/model_testing.h"
#include "names/names_testing.h"

namespace vantrel::collector {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

constexpr std::uint8_t kTCPProto = 6;
constexpr std::uint8_t kUDPProto = 17;
constexpr std::uint8_t kICMPProto = 1;
constexpr std::uint32_t kIn = 0x1;
constexpr std::uint32_t kOut = 0x2;

struct Rec {
  double at;  // seconds after testing::At(0)
  Buffer bytes;
  std::uint32_t wire_length = 0;
};

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vantrel-replay-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    options_.debug.on = false;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void Write(std::uint32_t link_type, const std::vector<Rec>& records,
             CaptureFileWriter::Format format = CaptureFileWriter::Format::kPcap) {
    CaptureFileWriter w(path_, link_type, format);
    for (const Rec& r : records) w.Add(At(r.at), r.bytes, r.wire_length);
  }

  Status Replay() {
    SavefileCapturer capturer(path_, options_);
    StopCondition stop;
    Status s = capturer.Run(stop, sink_);
    counters_ = capturer.GetCounters();
    return s;
  }

  // A PKTAP record around Ethernet / IP / transport.
  static Buffer Leaving(std::int32_t pid, const std::string& comm, const Buffer& ip) {
    return Pktap({.pid = pid, .comm = comm, .flags = kOut}, Ethernet(ip));
  }
  static Buffer Arriving(std::int32_t pid, const std::string& comm, const Buffer& ip) {
    return Pktap({.pid = pid, .comm = comm, .flags = kIn}, Ethernet(ip));
  }

  const model::Flow* FlowTo(std::string_view ip, std::uint16_t port) const {
    for (const auto& f : sink_.flows) {
      if (f.remote_ip == model::testing::Ip(ip) && f.remote_port == port) return &f;
    }
    return nullptr;
  }

  std::string path_;
  EngineOptions options_;
  RecordingSink sink_;
  Counters counters_;
};

Buffer ClientHelloFor(const std::string& host) {
  const auto ext = names::testing::ServerNameExtension({{0, host}});
  return names::testing::Record(22, names::testing::ClientHello(Bytes(ext)));
}

TEST_F(ReplayTest, DNSAnswerReachesSinkAndCacheAndNamesLaterFlow) {
  const Buffer dns = DNSResponse("API.Example.com", {{.type = 1, .ttl = 120, .data = Addr("198.51.100.7")}});
  Write(kLinkPKTAP,
        {{0.5, Arriving(412, "Mail", IP("192.0.2.53", "192.0.2.10", kUDPProto, UDP(53, 40000, dns)))},
         {1.0, Leaving(412, "Mail", IP("192.0.2.10", "198.51.100.7", kTCPProto,
                                        TCP(40001, 443, Text("not a hello"))))}});
  ASSERT_TRUE(Replay().has_value());

  ASSERT_THAT(sink_.answers, SizeIs(1));
  const model::DNSAnswer& a = sink_.answers[0];
  EXPECT_EQ(a.host, "API.Example.com");
  EXPECT_EQ(a.ip, model::testing::Ip("198.51.100.7"));
  EXPECT_EQ(a.pid, 412);
  EXPECT_EQ(a.ttl, 120u);
  EXPECT_EQ(a.observed_at, At(0.5));

  const model::Flow* f = FlowTo("198.51.100.7", 443);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->domain, "api.example.com");
  EXPECT_EQ(model::AttributionLabel(f->attribution), "dns_correlated");
  EXPECT_EQ(f->pid, 412);
  EXPECT_EQ(f->process_name, "Mail");
  EXPECT_EQ(model::GuessL7(f->remote_port, f->proto), "https");
  EXPECT_EQ(f->direction, model::FlowDirection::kOutbound);

  // The answer itself arrived from the resolver: bytes in of the flow to it, not a flow to this
  // machine's own address.
  const model::Flow* resolver = FlowTo("192.0.2.53", 53);
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver->bytes_out, 0);
  EXPECT_GT(resolver->bytes_in, 0);
  EXPECT_EQ(FlowTo("192.0.2.10", 40000), nullptr);
  EXPECT_EQ(counters_.dns_answers, 1u);
  EXPECT_EQ(counters_.flows_emitted, 2u);
}

TEST_F(ReplayTest, ServerNamesGiveDirectSNI) {
  const Buffer hello = ClientHelloFor("Mail.Sample.org");
  const Buffer quic = names::testing::RFC9001ClientInitial();
  // A segment of 1500 bytes on the wire, captured up to the end of its ClientHello.
  Buffer segment = Concat({hello, Buffer(1500 - 40 - hello.size(), 0)});
  const Buffer whole =
      Leaving(7, "editor", IP("192.0.2.10", "203.0.113.1", kTCPProto, TCP(50000, 8443, segment)));
  const Buffer captured(whole.begin(),
                        whole.end() - static_cast<std::ptrdiff_t>(segment.size() - hello.size()));
  Write(
      kLinkPKTAP,
      {{0, captured, static_cast<std::uint32_t>(whole.size())},
       {1, Leaving(7, "editor", IP("192.0.2.10", "203.0.113.2", kUDPProto, UDP(50001, 443, quic)))},
       {2, Leaving(7, "editor",
                   IP("2001:db8::10", "2001:db8::2", kUDPProto, UDP(50002, 443, quic)))}});
  ASSERT_TRUE(Replay().has_value());

  const model::Flow* tls = FlowTo("203.0.113.1", 8443);
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->domain, "mail.sample.org");
  EXPECT_EQ(model::AttributionLabel(tls->attribution), "direct_sni");
  // The payload on the wire (less the IP and TCP headers), not what was captured of it.
  EXPECT_EQ(tls->bytes_out, 1500 - 40);
  for (const char* ip : {"203.0.113.2", "2001:db8::2"}) {
    const model::Flow* q = FlowTo(ip, 443);
    ASSERT_NE(q, nullptr) << ip;
    EXPECT_EQ(q->domain, "example.com");
    EXPECT_EQ(model::AttributionLabel(q->attribution), "direct_sni");
    EXPECT_EQ(model::GuessL7(q->remote_port, q->proto), "quic");
    EXPECT_EQ(q->proto, model::Transport::kUDP);
  }
}

TEST_F(ReplayTest, IgnoredAndUnroutablePackets) {
  const Buffer dns = DNSResponse("local.test", {{.data = Addr("203.0.113.9")}});
  Buffer short_record(72, 0);
  Write(kLinkPKTAP,
        {{0, Leaving(1, "ping", IP("192.0.2.10", "203.0.113.1", kICMPProto, Text("echo")))},
         {1, Arriving(2, "app", IP("127.0.0.1", "127.0.0.1", kUDPProto, UDP(53, 40000, dns)))},
         {2, short_record},
         {3, Leaving(3, "app", IP("192.0.2.10", "169.254.1.1", kTCPProto, TCP(1, 2, {})))}});
  ASSERT_TRUE(Replay().has_value());
  EXPECT_THAT(sink_.flows, IsEmpty());
  ASSERT_THAT(sink_.answers, SizeIs(1));  // the loopback answer still counts
  EXPECT_EQ(sink_.answers[0].ip, model::testing::Ip("203.0.113.9"));
  EXPECT_EQ(counters_.read, 4u);
  EXPECT_EQ(counters_.parsed, 3u);
}

TEST_F(ReplayTest, ArrivingPacketsAreBytesInOfTheirFlow) {
  const Buffer out = IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, Text("abc")));
  const Buffer back = IP("203.0.113.5", "192.0.2.10", kTCPProto, TCP(443, 50000, Text("defgh")));
  const Buffer inbound = IP("203.0.113.9", "192.0.2.10", kTCPProto, TCP(51000, 22, {}, kSYN));
  const Buffer reply = IP("192.0.2.10", "203.0.113.9", kTCPProto, TCP(22, 51000, {}, kSYN | kACK));
  // Bytes are the transport payload: no header (PKTAP, Ethernet, IP, TCP) is traffic.
  Write(kLinkPKTAP, {{0, Leaving(5, "curl", out)},
                     {0.1, Arriving(5, "curl", back)},
                     {0.2, Arriving(6, "sshd", inbound)},
                     {0.3, Leaving(6, "sshd", reply)}});
  ASSERT_TRUE(Replay().has_value());
  ASSERT_THAT(sink_.flows, SizeIs(2));
  const model::Flow* https = FlowTo("203.0.113.5", 443);
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->bytes_out, 3);
  EXPECT_EQ(https->bytes_in, 5);
  EXPECT_EQ(https->direction, model::FlowDirection::kOutbound);
  const model::Flow* ssh = FlowTo("203.0.113.9", 51000);
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->direction, model::FlowDirection::kInbound);
  EXPECT_EQ(ssh->bytes_in, 0);  // a handshake carries no payload
  EXPECT_EQ(ssh->bytes_out, 0);
  EXPECT_EQ(ssh->pid, 6);
}

TEST_F(ReplayTest, RecordsWithoutDirectionAreKeyedByDestination) {
  const Buffer back = IP("203.0.113.5", "192.0.2.10", kTCPProto, TCP(443, 50000, {}));
  Write(kLinkPKTAP, {{0, Pktap({.pid = 5, .comm = "curl", .flags = 0}, Ethernet(back))}});
  ASSERT_TRUE(Replay().has_value());
  ASSERT_THAT(sink_.flows, SizeIs(1));
  EXPECT_EQ(sink_.flows[0].remote_ip, model::testing::Ip("192.0.2.10"));
  EXPECT_EQ(sink_.flows[0].remote_port, 50000);
  EXPECT_EQ(sink_.flows[0].direction, model::FlowDirection::kOutbound);
}

// Flows leave the table by packet time: idle for 15 s at a 5 s tick, after 60 s of activity,
// or when the replay ends.
TEST_F(ReplayTest, IdleActiveAndFinalFlushFollowPacketTime) {
  // A segment with `payload` bytes of payload.
  auto to = [](const char* ip, std::size_t payload) {
    return Leaving(9, "app",
                   IP("192.0.2.10", ip, kTCPProto, TCP(50000, 443, Buffer(payload, 'x'))));
  };
  std::vector<Rec> records;
  records.push_back({0, to("203.0.113.1", 10)});
  records.push_back({10, to("203.0.113.1", 10)});  // 10 s later: same flow
  // A busy flow: one packet a second for 130 s.
  for (int s = 0; s <= 130; ++s) records.push_back({1.0 * s, to("203.0.113.2", 1)});
  records.push_back({130, to("203.0.113.3", 5)});  // still open when the file ends
  Write(kLinkPKTAP, records);
  ASSERT_TRUE(Replay().has_value());

  std::vector<const model::Flow*> quiet, busy, last;
  for (const auto& f : sink_.flows) {
    if (f.remote_ip == model::testing::Ip("203.0.113.1")) quiet.push_back(&f);
    if (f.remote_ip == model::testing::Ip("203.0.113.2")) busy.push_back(&f);
    if (f.remote_ip == model::testing::Ip("203.0.113.3")) last.push_back(&f);
  }
  ASSERT_THAT(quiet, SizeIs(1));
  EXPECT_EQ(quiet[0]->bytes_out, 20);
  EXPECT_EQ(quiet[0]->observed_at, At(10));
  // The quiet flow went at the first tick 15 s after its last packet, long before the end.
  EXPECT_EQ(sink_.flows.front().remote_ip, model::testing::Ip("203.0.113.1"));

  ASSERT_THAT(busy, SizeIs(3));
  std::int64_t total = 0;
  for (const auto* f : busy) total += f->bytes_out;
  EXPECT_EQ(total, 131);
  EXPECT_GE(busy[0]->bytes_out, 60);
  EXPECT_LE(busy[0]->bytes_out, 66);
  EXPECT_EQ(busy[0]->domain, busy[2]->domain);

  ASSERT_THAT(last, SizeIs(1));
  EXPECT_EQ(last[0]->observed_at, At(130));
}

// Every link type a file may have, with and without a direction in its records: the same
// exchange gives the same flow, keyed by the server, with the same bytes each way (the
// transport payload: link and capture headers differ from one recording to the next).
TEST_F(ReplayTest, FramesWithoutProcessGoToOneNamedApplication) {
  const Buffer out = IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, Text("abc")));
  const Buffer back = IP("203.0.113.5", "192.0.2.10", kTCPProto, TCP(443, 50000, Text("de")));
  struct Case {
    const char* name;
    std::uint32_t link_type;
    Buffer leaving, arriving;
    CaptureFileWriter::Format format = CaptureFileWriter::Format::kPcap;
  };
  const Case cases[] = {
      {"ethernet", kLinkEthernet, Ethernet(out), Ethernet(back)},
      {"ethernet pcapng", kLinkEthernet, Ethernet(out), Ethernet(back),
       CaptureFileWriter::Format::kPcapNG},
      {"raw ip", kLinkRawFile, out, back},
      {"bsd loopback", kLinkNull, Concat({Buffer{2, 0, 0, 0}, out}),
       Concat({Buffer{2, 0, 0, 0}, back})},
      {"linux cooked", kLinkLinuxSLL, LinuxSLL(4, out), LinuxSLL(0, back)},
      {"linux cooked v2", kLinkLinuxSLL2, LinuxSLL2(4, out), LinuxSLL2(0, back)},
      {"802.1q", kLinkEthernet, EthernetVLAN(out, 1), EthernetVLAN(back, 1)},
      {"qinq", kLinkEthernet, EthernetVLAN(out, 2), EthernetVLAN(back, 2)},
      {"pppoe", kLinkEthernet, EthernetPPPoE(out), EthernetPPPoE(back)},
      {"mpls", kLinkEthernet, EthernetMPLS(out, 2), EthernetMPLS(back, 2)},
      {"ppp", kLinkPPP, PPP(out, true), PPP(back, true)},
      {"ppp serial", kLinkPPPSerial, PPP(out, true), PPP(back, true)},
      {"pppoe link", kLinkPPPoE, PPPoESession(out), PPPoESession(back)},
      {"cisco hdlc", kLinkCiscoHDLC, CiscoHDLC(out), CiscoHDLC(back)},
      {"nflog", kLinkNFLOG, NFLOG(out, 3), NFLOG(back, 1)},
      {"nflog without hook", kLinkNFLOG, NFLOG(out, 0), NFLOG(back, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.flows.clear();
    // Records cut short by the snapshot length: their wire lengths tell the rest.
    const auto cut = [](const Buffer& b) { return Buffer(b.begin(), b.end() - 2); };
    Write(c.link_type,
          {{0, cut(c.leaving), static_cast<std::uint32_t>(c.leaving.size())},
           {0.5, cut(c.arriving), static_cast<std::uint32_t>(c.arriving.size())}},
          c.format);
    ASSERT_TRUE(Replay().has_value());
    ASSERT_THAT(sink_.flows, SizeIs(1));
    const model::Flow* f = FlowTo("203.0.113.5", 443);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pid, 0);
    EXPECT_EQ(f->process_name, kNoProcessName);
    EXPECT_EQ(f->observed_at, At(0.5));
    EXPECT_EQ(f->direction, model::FlowDirection::kOutbound);
    EXPECT_EQ(f->bytes_out, 3);  // "abc", though the capture cut it to "a"
    EXPECT_EQ(f->bytes_in, 2);   // "de", though none of it was captured
  }
}

// A recording without directions: the local end of every connection is inferred, so server
// replies never become destinations of their own, and what the host serves shows as inbound.
TEST_F(ReplayTest, RecordingsWithoutDirectionFindTheLocalEnd) {
  const Buffer query = DNSResponse("www.example.test", {}, false);
  const Buffer answer = DNSResponse("www.example.test", {{.data = Addr("203.0.113.5")}});
  auto tcp = [](const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                std::uint8_t flags, std::string_view payload = {}) {
    return Ethernet(IP(src, dst, kTCPProto, TCP(sport, dport, Text(payload), flags)));
  };
  Write(kLinkEthernet,
        {{0, Ethernet(IP("192.0.2.10", "198.51.100.53", kUDPProto, UDP(40001, 53, query)))},
         {0.1, Ethernet(IP("198.51.100.53", "192.0.2.10", kUDPProto, UDP(53, 40001, answer)))},
         // A connection between unremarkable ports whose SYN was missed: the address learned
         // from the DNS query tells.
         {0.2, tcp("203.0.113.5", 45000, "192.0.2.10", 40002, kACK, "hello")},
         {0.3, tcp("192.0.2.10", 40002, "203.0.113.5", 45000, kACK, "hi")},
         // A peer connecting to the host.
         {0.4, tcp("203.0.113.77", 51000, "192.0.2.10", 22, kSYN)},
         {0.5, tcp("192.0.2.10", 22, "203.0.113.77", 51000, kSYN | kACK)}});
  ASSERT_TRUE(Replay().has_value());
  ASSERT_THAT(sink_.flows, SizeIs(3));
  const model::Flow* dns = FlowTo("198.51.100.53", 53);
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->direction, model::FlowDirection::kOutbound);
  EXPECT_EQ(dns->bytes_out, static_cast<std::int64_t>(query.size()));
  EXPECT_EQ(dns->bytes_in, static_cast<std::int64_t>(answer.size()));
  const model::Flow* app = FlowTo("203.0.113.5", 45000);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->domain, "www.example.test");
  EXPECT_EQ(app->bytes_in, 5);
  EXPECT_EQ(app->bytes_out, 2);
  const model::Flow* ssh = FlowTo("203.0.113.77", 51000);
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->direction, model::FlowDirection::kInbound);
}

// Older macOS wrote PKTAP files under the live handle's link type, 149.
TEST_F(ReplayTest, PktapFilesOfTheOlderLinkType) {
  Write(kLinkPKTAPLegacy,
        {{0, Leaving(7, "Safari", IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, {})))},
         {0.1, Arriving(7, "Safari",
                        IP("203.0.113.5", "192.0.2.10", kTCPProto, TCP(443, 50000, Text("ok"))))}});
  ASSERT_TRUE(Replay().has_value());
  ASSERT_THAT(sink_.flows, SizeIs(1));
  EXPECT_EQ(sink_.flows[0].process_name, "Safari");
  EXPECT_EQ(sink_.flows[0].pid, 7);
  EXPECT_EQ(sink_.flows[0].remote_ip, model::testing::Ip("203.0.113.5"));
  EXPECT_EQ(sink_.flows[0].bytes_in, 2);
}

TEST_F(ReplayTest, StopFiredBeforeRunReadsNothing) {
  Write(kLinkPKTAP, {{0, Leaving(1, "a", IP("192.0.2.10", "203.0.113.1", kTCPProto, TCP(1, 443, {})))}});
  SavefileCapturer capturer(path_, options_);
  StopCondition stop;
  stop.Stop();
  ASSERT_TRUE(capturer.Run(stop, sink_).has_value());
  EXPECT_THAT(sink_.flows, IsEmpty());
  EXPECT_EQ(capturer.GetCounters().read, 0u);
}

// One connection of a live snapshot as one line: owner, remote end, name, totals, marks.
std::string LiveLine(const LiveConnection& c) {
  return fmt::format("{} {} {}:{} {} out={} in={}{}{}", c.pid, c.process_name, c.remote.ToString(),
                     c.remote_port, c.domain.empty() ? "-" : c.domain, c.bytes_out, c.bytes_in,
                     c.inbound ? " inbound" : "", c.closed ? " closed" : "");
}

// The packet loop's live counts (the macOS capture and the Linux libpcap fallback run the same
// loop): at every tick each connection with its totals so far, its owner, the best name known
// (a DNS answer, then the connection's own server name), closed after a FIN each way or once
// idle, gone two ticks later; the same ends opened again are a new connection.
TEST_F(ReplayTest, LiveCountsPerConnectionAcrossTicks) {
  const Buffer dns =
      DNSResponse("mail.example", {{.type = 1, .ttl = 120, .data = Addr("198.51.100.7")}});
  const Buffer query = DNSResponse("mail.example", {}, false);
  const Buffer hello = ClientHelloFor("imap.example");
  const Buffer reply(100, 'x');
  const auto mail = [](double at, bool out, std::uint8_t flags, Bytes payload,
                       std::uint32_t sequence = 1000) {
    return Rec{at, out ? Leaving(412, "Mail",
                                 IP("192.0.2.10", "198.51.100.7", kTCPProto,
                                    TCP(40001, 443, payload, flags, sequence)))
                       : Arriving(412, "Mail",
                                  IP("198.51.100.7", "192.0.2.10", kTCPProto,
                                     TCP(443, 40001, payload, flags, sequence)))};
  };
  const auto ntp = [](double at) {
    return Rec{at,
               Leaving(9, "ntpd",
                       IP("192.0.2.10", "203.0.113.50", kUDPProto, UDP(123, 123, Buffer(48, 0))))};
  };
  constexpr std::uint8_t kFin = 0x01;
  Write(
      kLinkPKTAP,
      {{0.0,
        Leaving(412, "Mail", IP("192.0.2.10", "192.0.2.53", kUDPProto, UDP(40000, 53, query)))},
       {0.0, Arriving(412, "Mail", IP("192.0.2.53", "192.0.2.10", kUDPProto, UDP(53, 40000, dns)))},
       mail(0.0, true, kSYN, {}),
       mail(0.1, true, kACK | kPSH, hello, 1001),
       mail(0.2, false, kACK | kPSH, reply),
       {0.3,
        Leaving(77, "curl",
                IP("192.0.2.10", "203.0.113.9", kUDPProto, UDP(50000, 4433, Text("0123456789"))))},
       {0.4, Arriving(22, "sshd",
                      IP("203.0.113.77", "192.0.2.10", kTCPProto, TCP(51000, 22, {}, kSYN)))},
       mail(1.5, true, kACK | kPSH, Text("twenty bytes of mail"), 1001 + hello.size()),
       mail(2.5, false, kFin | kACK, {}),
       mail(2.6, true, kFin | kACK, {}),
       ntp(3.5),
       ntp(4.5),
       mail(4.6, true, kSYN, {}),
       ntp(5.5)});
  options_.tick = std::chrono::seconds(1);
  options_.idle = std::chrono::seconds(2);
  std::vector<LiveSnapshot> snapshots;
  options_.live = [&snapshots](const LiveSnapshot& s) { snapshots.push_back(s); };
  ASSERT_TRUE(Replay().has_value());

  const auto ns = [](double at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(At(at).time_since_epoch());
  };
  ASSERT_THAT(snapshots, SizeIs(5));
  std::vector<std::vector<std::string>> lines;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    EXPECT_EQ(snapshots[i].from, ns(static_cast<double>(i))) << i;
    EXPECT_EQ(snapshots[i].to, ns(static_cast<double>(i + 1))) << i;
    std::vector<std::string>& tick = lines.emplace_back();
    for (const LiveConnection& c : snapshots[i].connections) tick.push_back(LiveLine(c));
    std::sort(tick.begin(), tick.end());
  }
  const std::string mail_out = fmt::format("out={}", hello.size());
  const std::string mail_more = fmt::format("out={}", hello.size() + 20);
  const std::string dns_line =
      fmt::format("412 Mail 192.0.2.53:53 mail.example out={} in={}", query.size(), dns.size());
  EXPECT_THAT(lines[0],
              ElementsAre("22 sshd 203.0.113.77:51000 - out=0 in=0 inbound", dns_line,
                          "412 Mail 198.51.100.7:443 imap.example " + mail_out + " in=100",
                          "77 curl 203.0.113.9:4433 - out=10 in=0"));
  EXPECT_THAT(lines[1],
              ElementsAre("22 sshd 203.0.113.77:51000 - out=0 in=0 inbound", dns_line + " closed",
                          "412 Mail 198.51.100.7:443 imap.example " + mail_more + " in=100",
                          "77 curl 203.0.113.9:4433 - out=10 in=0"));
  EXPECT_THAT(
      lines[2],
      ElementsAre("22 sshd 203.0.113.77:51000 - out=0 in=0 inbound closed", dns_line + " closed",
                  "412 Mail 198.51.100.7:443 imap.example " + mail_more + " in=100 closed",
                  "77 curl 203.0.113.9:4433 - out=10 in=0 closed"));
  EXPECT_THAT(lines[3],
              ElementsAre("22 sshd 203.0.113.77:51000 - out=0 in=0 inbound closed",
                          "412 Mail 198.51.100.7:443 imap.example " + mail_more + " in=100 closed",
                          "77 curl 203.0.113.9:4433 - out=10 in=0 closed",
                          "9 ntpd 203.0.113.50:123 - out=48 in=0"));
  // The connection opened again on the same ends starts from nothing, named by the DNS answer
  // until its own first flight says more.
  EXPECT_THAT(lines[4], ElementsAre("412 Mail 198.51.100.7:443 mail.example out=0 in=0",
                                    "9 ntpd 203.0.113.50:123 - out=96 in=0"));

  // Each connection keeps its id across ticks; ids are never reused.
  std::map<std::string, std::set<std::uint64_t>> ids;
  for (const LiveSnapshot& s : snapshots) {
    for (const LiveConnection& c : s.connections) {
      ids[fmt::format("{}:{}", c.remote.ToString(), c.remote_port)].insert(c.id);
    }
  }
  EXPECT_THAT(ids["203.0.113.50:123"], SizeIs(1));
  EXPECT_THAT(ids["203.0.113.9:4433"], SizeIs(1));
  EXPECT_THAT(ids["198.51.100.7:443"], SizeIs(2));
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& [remote, of] : ids) {
    all.insert(of.begin(), of.end());
    count += of.size();
  }
  EXPECT_EQ(all.size(), count);
  // The flows, as without live counts, sum to the same totals.
  std::vector<std::string> flows;
  for (const model::Flow& f : sink_.flows) {
    flows.push_back(fmt::format("{}:{} {} {}/{}", f.remote_ip.ToString(), f.remote_port, f.domain,
                                f.bytes_out, f.bytes_in));
  }
  std::sort(flows.begin(), flows.end());
  EXPECT_THAT(flows,
              ElementsAre(fmt::format("192.0.2.53:53 mail.example {}/{}", query.size(), dns.size()),
                          fmt::format("198.51.100.7:443 imap.example {}/100", hello.size() + 20),
                          "198.51.100.7:443 mail.example 0/0", "203.0.113.50:123  144/0",
                          "203.0.113.77:51000  0/0", "203.0.113.9:4433  10/0"));
}

TEST_F(ReplayTest, DebugLinesOnlyWhenSwitchedOn) {
  Write(kLinkPKTAP, {{0, Leaving(1, "a", IP("192.0.2.10", "203.0.113.1", kTCPProto, TCP(1, 443, {})))}});
  for (bool on : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    options_.debug = DebugLog{on, out};
    ASSERT_TRUE(Replay().has_value());
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    std::fclose(out);
    if (!on) {
      EXPECT_EQ(text, "");
      continue;
    }
    // 2024/05/01 09:30:00 [capture] ...
    EXPECT_THAT(text, ::testing::MatchesRegex(
                          "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[capture\\] "
                          "capturing on \"" + path_ + "\" linktype=PKTAP\n"
                          "[0-9/: ]+ \\[capture\\] summary: read=1 parsed=1 dns_answers=0 flows_emitted=1\n"));
  }
}

TEST_F(ReplayTest, BadFilesEndWithClearErrors) {
  {
    std::ofstream f(path_);
    f << "this is no capture file at all";
  }
  auto s = Replay();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open capture file \"" + path_ + "\": unknown file format");

  for (const auto format : {CaptureFileWriter::Format::kPcap, CaptureFileWriter::Format::kPcapNG}) {
    Write(105, {}, format);  // IEEE 802.11
    s = Replay();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "capture file \"" + path_ + "\": link type IEEE802_11 is not supported");
  }

  // A file cut inside its first record has nothing to give.
  const Buffer rec = Leaving(1, "a", IP("192.0.2.10", "203.0.113.1", kTCPProto, TCP(1, 443, {})));
  Write(kLinkPKTAP, {{0, rec}, {1, rec}});
  ::truncate(path_.c_str(), 24 + 16 + 10);
  s = Replay();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "read capture file \"" + path_ + "\": truncated dump file; tried to read " +
                std::to_string(rec.size()) + " captured bytes, only got 10");
  EXPECT_EQ(s.error().Code(), ErrorCode::kCorrupt);
  EXPECT_THAT(sink_.flows, IsEmpty());
}

// A file that ends in a damaged or cut-off record (a capture killed mid-write, a record libpcap
// refuses) gives every packet before that record, and says where it ended.
TEST_F(ReplayTest, FilesEndingInADamagedRecordGiveWhatCameBefore) {
  auto packet = [](std::uint16_t port) {
    return Ethernet(IP("192.0.2.10", "203.0.113.1", kTCPProto, TCP(40000, port, Text("abc"))));
  };
  const Buffer rec = packet(443);
  const auto size = static_cast<off_t>(rec.size());
  constexpr off_t kPcapHeader = 24, kRecordHeader = 16;
  struct Case {
    std::string name;
    CaptureFileWriter::Format format;
    // Makes the file from three whole records of `rec`'s size.
    std::function<void(const std::string&)> damage;
    std::uint64_t packets;
    std::string reason;
  };
  const Case cases[] = {
      {"pcap cut inside the second record", CaptureFileWriter::Format::kPcap,
       [&](const std::string& p) {
         ::truncate(p.c_str(), kPcapHeader + kRecordHeader + size + kRecordHeader + 10);
       },
       1,
       "truncated dump file; tried to read " + std::to_string(rec.size()) +
           " captured bytes, only got 10"},
      {"pcap cut inside the third record header", CaptureFileWriter::Format::kPcap,
       [&](const std::string& p) {
         ::truncate(p.c_str(), kPcapHeader + 2 * (kRecordHeader + size) + 6);
       },
       2, "truncated dump file; tried to read 16 header bytes, only got 6"},
      {"pcap whose second record claims 1 GiB", CaptureFileWriter::Format::kPcap,
       [&](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(kPcapHeader + kRecordHeader + size + 8);  // the record's captured length
         const char huge[4] = {0, 0, 0, 0x40};
         f.write(huge, 4);
       },
       1, "invalid packet capture length 1073741824, bigger than snaplen of 262144"},
      {"pcapng cut inside the third block", CaptureFileWriter::Format::kPcapNG,
       [&](const std::string& p) {
         ::truncate(p.c_str(), static_cast<off_t>(std::filesystem::file_size(p)) - 10);
       },
       2, "pcapng block at offset 244 is cut off: 82 of its 92 bytes there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.flows.clear();
    Write(kLinkEthernet, {{0, packet(443)}, {1, packet(444)}, {2, packet(445)}}, c.format);
    c.damage(path_);
    const Status s = Replay();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Code(), ErrorCode::kPartial);
    EXPECT_EQ(s.error().Message(),
              "capture file \"" + path_ + "\" ends in a damaged or cut-off record after " +
                  std::to_string(c.packets) + (c.packets == 1 ? " packet (" : " packets (") +
                  c.reason + ")");
    EXPECT_EQ(counters_.read, c.packets);
    EXPECT_THAT(sink_.flows, SizeIs(c.packets));
  }
}

// A file of several read windows that ends inside a record of its last one: every whole
// record before it is read, with the message libpcap gives for the cut.
TEST_F(ReplayTest, LongFileEndingInACutRecordGivesEveryRecordBefore) {
  constexpr int kRecords = 4000;  // about 4.5 MB
  std::vector<Rec> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(
        {i * 0.001, Ethernet(IP("192.0.2.10", "203.0.113." + std::to_string(i % 200 + 1), kTCPProto,
                                TCP(40000, static_cast<std::uint16_t>(1000 + i),
                                    Buffer(1000 + static_cast<std::size_t>(i % 300), 'x'))))});
  }
  Write(kLinkEthernet, records, CaptureFileWriter::Format::kPcap);
  const auto whole = static_cast<off_t>(std::filesystem::file_size(path_));
  const std::size_t last = records.back().bytes.size();
  ASSERT_EQ(::truncate(path_.c_str(), whole - static_cast<off_t>(last) + 100), 0);
  const Status s = Replay();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "capture file \"" + path_ + "\" ends in a damaged or cut-off record after " +
                std::to_string(kRecords - 1) + " packets (truncated dump file; tried to read " +
                std::to_string(last) + " captured bytes, only got 100)");
  ASSERT_THAT(sink_.flows, SizeIs(kRecords - 1));
  std::set<std::uint16_t> ports;
  for (const model::Flow& f : sink_.flows) ports.insert(f.remote_port);
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kRecords - 1));
  EXPECT_EQ(*ports.rbegin(), 1000 + kRecords - 2);
}

// Records are read ahead of the ones still being counted. Large records (segments of TSO
// captures, up to 200 KB here) fill the file's read windows quickly; each must still be read as
// it was written, its server name included, by the time it is counted.
TEST_F(ReplayTest, LargeRecordsAreCountedAsWritten) {
  constexpr int kRecords = 60;  // about 9 MB
  std::vector<Rec> records;
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < kRecords; ++i) {
    const Buffer hello = ClientHelloFor("h" + std::to_string(i) + ".example");
    const std::size_t padding = 100000 + static_cast<std::size_t>(i * 7919 % 100000);
    Buffer ip = IP("192.0.2.10", "203.0.113.1", kTCPProto,
                   TCP(40000, static_cast<std::uint16_t>(1000 + i),
                       Concat({hello, Buffer(padding, static_cast<std::uint8_t>(i))})));
    ip[2] = 0;  // no total length: the segment ends where the record does
    ip[3] = 0;
    sizes.push_back(static_cast<std::int64_t>(ip.size()) - 40);  // less the IP and TCP headers
    records.push_back({i * 0.001, Leaving(9, "bulk", ip)});
  }
  Write(kLinkPKTAP, records);
  ASSERT_TRUE(Replay().has_value());
  ASSERT_THAT(sink_.flows, SizeIs(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const model::Flow* f = FlowTo("203.0.113.1", static_cast<std::uint16_t>(1000 + i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->domain, "h" + std::to_string(i) + ".example") << i;
    EXPECT_EQ(f->bytes_out, sizes[static_cast<std::size_t>(i)]) << i;
  }
}

// A classic pcap file gives the same records whichever way it is read: records of its own byte
// order are read in place a window of the file at a time, and any other file, or record, goes
// through libpcap. Every variant here must give each record's flow with its own bytes and time.
TEST_F(ReplayTest, EveryFormOfAPcapFileGivesTheSameFlows) {
  // Over 6 MB of records of varied sizes, so that records straddle the windows of the file.
  constexpr int kRecords = 7000;
  constexpr std::int64_t kHeaders = 14 + 20 + 20;  // flows count the payload after them
  std::vector<Buffer> frames;
  for (int i = 0; i < kRecords; ++i) {
    const std::string remote = "203.0.113." + std::to_string(i % 200 + 1);
    frames.push_back(Ethernet(IP("192.0.2.10", remote, kTCPProto,
                                 TCP(40000, static_cast<std::uint16_t>(1000 + i),
                                     Buffer(700 + static_cast<std::size_t>(i % 300), 'x')))));
  }
  const auto when = [](int i) { return At(0) + std::chrono::microseconds(1000 * i + i % 7); };
  struct Variant {
    std::string name;
    bool big_endian;
    bool nanoseconds;
    std::uint32_t snaplen;
  };
  const Variant variants[] = {
      {"nanoseconds", false, true, 262144},
      {"microseconds", false, false, 262144},
      {"other byte order", true, true, 262144},
      // libpcap cuts the longer records to the snapshot length; the wire length counts.
      {"records longer than the snapshot length", false, true, 900},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      const auto put32 = [&](std::uint32_t x) {
        for (int k = 0; k < 4; ++k)
          out.put(static_cast<char>(x >> (v.big_endian ? 24 - 8 * k : 8 * k)));
      };
      const auto put16 = [&](std::uint16_t x) {
        for (int k = 0; k < 2; ++k)
          out.put(static_cast<char>(x >> (v.big_endian ? 8 - 8 * k : 8 * k)));
      };
      put32(v.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
      put16(2);
      put16(4);
      put32(0);
      put32(0);
      put32(v.snaplen);
      put32(kLinkEthernet);
      for (int i = 0; i < kRecords; ++i) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when(i).time_since_epoch())
                .count();
        put32(static_cast<std::uint32_t>(ns / 1000000000));
        put32(static_cast<std::uint32_t>(v.nanoseconds ? ns % 1000000000 : ns % 1000000000 / 1000));
        put32(static_cast<std::uint32_t>(frames[i].size()));
        put32(static_cast<std::uint32_t>(frames[i].size()));
        out.write(reinterpret_cast<const char*>(frames[i].data()),
                  static_cast<std::streamsize>(frames[i].size()));
      }
    }
    sink_.flows.clear();
    ASSERT_TRUE(Replay().has_value());
    EXPECT_EQ(counters_.read, static_cast<std::uint64_t>(kRecords));
    ASSERT_THAT(sink_.flows, SizeIs(kRecords));
    std::map<std::uint16_t, const model::Flow*> by_port;
    for (const model::Flow& f : sink_.flows) by_port[f.remote_port] = &f;
    int wrong = 0;
    for (int i = 0; i < kRecords; ++i) {
      const auto found = by_port.find(static_cast<std::uint16_t>(1000 + i));
      const model::Flow* f = found == by_port.end() ? nullptr : found->second;
      if (f == nullptr || f->remote_ip.ToString() != "203.0.113." + std::to_string(i % 200 + 1) ||
          f->bytes_out != static_cast<std::int64_t>(frames[i].size()) - kHeaders ||
          f->observed_at != when(i)) {
        ADD_FAILURE() << "record " << i
                      << (f == nullptr
                              ? " missing"
                              : " bytes " + std::to_string(f->bytes_out) + " at " +
                                    std::to_string(f->observed_at.time_since_epoch().count() -
                                                   when(i).time_since_epoch().count()));
        if (++wrong == 5) break;
      }
    }
  }
}

// A pcapng file of a capture on several interfaces (libpcap refuses those whose interfaces
// differ in link type or snapshot length): each packet is decoded by its own interface's link
// type and timed by its resolution and offset, in either byte order; blocks of other types are
// skipped, and a second section describes its interfaces afresh.
TEST_F(ReplayTest, PcapngInterfacesOfDifferentLinkTypes) {
  const Buffer out = IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, Text("abc")));
  const Buffer back = IP("203.0.113.5", "192.0.2.10", kTCPProto, TCP(443, 50000, Text("de")));
  const Buffer large =
      LinuxSLL2(4, IP("192.0.2.10", "203.0.113.6", kTCPProto, TCP(50001, 80, Buffer(300, 'x'))));
  const Buffer simple =
      Ethernet(IP("192.0.2.10", "203.0.113.7", kTCPProto, TCP(50002, 22, Text("ssh"))));
  const Buffer raw = IP("192.0.2.10", "203.0.113.8", kTCPProto, TCP(50003, 443, Text("xyz")));
  const auto micros = [](double at) {
    return static_cast<std::uint64_t>(At(at).time_since_epoch() / std::chrono::microseconds(1));
  };
  const auto nanos = [](double at) {
    return static_cast<std::uint64_t>(At(at).time_since_epoch() / std::chrono::nanoseconds(1));
  };
  constexpr std::int64_t kBase = 1714555800;  // At(0) in seconds
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian first section" : "little-endian first section");
    testing::PcapngBlocks first(big_endian);
    first.Section()
        .Interface(kLinkEthernet, 262144)
        .Interface(kLinkLinuxSLL2, 128, 9)
        .Packet(0, micros(0), Ethernet(out))
        .Block(5, Buffer(12, 0))          // interface statistics
        .Block(0x40000BAD, Buffer(7, 1))  // a custom block
        .Packet(1, nanos(0.5), LinuxSLL2(0, back))
        .Packet(1, nanos(0.6), Bytes(large).first(128), static_cast<std::uint32_t>(large.size()))
        .Simple(simple);
    // The second section in the other byte order: interface 0 is now raw IP, in units of
    // 2^-20 s after an offset of At(0).
    testing::PcapngBlocks second(!big_endian);
    second.Section().Interface(kLinkRawFile, 0, 0x80 | 20, kBase).Packet(0, 1u << 20, raw);
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      const Buffer all = Concat({first.bytes, second.bytes});
      f.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    }
    sink_.flows.clear();
    ASSERT_TRUE(Replay().has_value());
    EXPECT_EQ(counters_.read, 5u);
    // remote -> (bytes out, bytes in, last packet)
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, model::TimePoint>> got;
    for (const model::Flow& f : sink_.flows) {
      got[f.remote_ip.ToString() + ":" + std::to_string(f.remote_port)] = {f.bytes_out, f.bytes_in,
                                                                           f.observed_at};
    }
    using R = std::tuple<std::int64_t, std::int64_t, model::TimePoint>;
    EXPECT_EQ(got, (std::map<std::string, R>{
                       {"203.0.113.5:443", R{3, 2, At(0.5)}},
                       // Cut to its interface's snapshot length; the wire length tells the rest.
                       {"203.0.113.6:80", R{300, 0, At(0.6)}},
                       // A simple packet block has no time of its own: the packet before it's.
                       {"203.0.113.7:22", R{3, 0, At(0.6)}},
                       {"203.0.113.8:443", R{3, 0, At(1)}},
                   }));
  }
}

// A recording that comes through a FIFO is told pcap from pcapng by its first bytes, which the
// format's reader then gets again: both formats give every packet, in a write that a slow
// writer splits anywhere.
TEST_F(ReplayTest, RecordingsThroughAPipeInEitherFormat) {
  const Buffer out =
      Ethernet(IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, Text("abc"))));
  const Buffer later =
      Ethernet(IP("192.0.2.10", "203.0.113.6", kTCPProto, TCP(50001, 443, Text("defg"))));
  Write(kLinkEthernet, {{0, out}, {1, later}});
  std::ifstream in(path_, std::ios::binary);
  const Buffer pcap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testing::PcapngBlocks pcapng;
  pcapng.Section()
      .Interface(kLinkEthernet, 262144, 9)
      .Packet(0, static_cast<std::uint64_t>(At(0).time_since_epoch() / std::chrono::nanoseconds(1)),
              out)
      .Packet(0, static_cast<std::uint64_t>(At(1).time_since_epoch() / std::chrono::nanoseconds(1)),
              later);
  const std::string fifo = path_ + ".fifo";
  for (const auto& [name, bytes] : {std::pair<std::string, Buffer>{"pcap", pcap},
                                    std::pair<std::string, Buffer>{"pcapng", pcapng.bytes}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::thread writer([&fifo, &bytes = bytes, piece] {
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
          std::fwrite(bytes.data() + at, 1, std::min(piece, bytes.size() - at), f);
        }
        std::fclose(f);
      });
      sink_.flows.clear();
      SavefileCapturer capturer(fifo, options_);
      StopCondition stop;
      const Status s = capturer.Run(stop, sink_);
      writer.join();
      std::remove(fifo.c_str());
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      std::map<std::string, std::pair<std::int64_t, model::TimePoint>> got;
      for (const model::Flow& f : sink_.flows) {
        got[f.remote_ip.ToString()] = {f.bytes_out, f.observed_at};
      }
      EXPECT_EQ(got, (std::map<std::string, std::pair<std::int64_t, model::TimePoint>>{
                         {"203.0.113.5", {3, At(0)}}, {"203.0.113.6", {4, At(1)}}}));
    }
  }
}

// A damaged pcapng block ends the file with one line naming the block; the packets before it
// are kept, and a file damaged in its first block gives nothing.
TEST_F(ReplayTest, MalformedPcapngBlocksAreRefused) {
  const Buffer packet =
      Ethernet(IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, Text("abc"))));
  struct Case {
    std::string name;
    // Adds what follows a section, an Ethernet interface and one packet; `at` is where it starts.
    std::function<void(testing::PcapngBlocks&)> add;
    std::string reason;  // "{}" stands for the offset of the damaged block
  };
  const auto patch32 = [](testing::PcapngBlocks& b, std::size_t at, std::uint32_t v) {
    Buffer four;
    b.Put32(four, v);
    std::copy(four.begin(), four.end(), b.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const Case cases[] = {
      {"length not a multiple of four",
       [&](testing::PcapngBlocks& b) {
         const std::size_t at = b.bytes.size();
         b.Block(6, Buffer(20, 0));
         patch32(b, at + 4, 30);
       },
       "pcapng block at offset {} has a bad length 30"},
      {"length over the largest block",
       [&](testing::PcapngBlocks& b) {
         const std::size_t at = b.bytes.size();
         b.Block(6, Buffer(20, 0));
         patch32(b, at + 4, 32u << 20);
       },
       "pcapng block at offset {} has a bad length 33554432"},
      {"trailing length differs",
       [&](testing::PcapngBlocks& b) {
         b.Block(6, Buffer(20, 0));
         patch32(b, b.bytes.size() - 4, 36);
       },
       "pcapng block at offset {} ends with length 36, not 32"},
      {"captured length past the block",
       [&](testing::PcapngBlocks& b) {
         const std::size_t at = b.bytes.size();
         b.Packet(0, 0, packet);
         patch32(b, at + 8 + 12, 1000);
       },
       "pcapng packet block at offset {}: captured length 1000 runs past the block"},
      {"interface not described", [&](testing::PcapngBlocks& b) { b.Packet(5, 0, packet); },
       "pcapng packet block at offset {}: interface 5 is not described"},
      {"time resolution too fine", [&](testing::PcapngBlocks& b) { b.Interface(1, 0, 19); },
       "pcapng interface description at offset {}: time resolution 0x13 is not supported"},
      {"option past the block",
       [&](testing::PcapngBlocks& b) {
         Buffer body;
         b.Put32(body, 1);  // link type and reserved
         b.Put32(body, 0);  // snapshot length
         b.Put16(body, 2);  // if_name
         b.Put16(body, 200);
         b.Put32(body, 0);
         b.Block(1, body);
       },
       "pcapng interface description at offset {}: an option runs past the block"},
      {"cut inside a block's first bytes",
       [&](testing::PcapngBlocks& b) {
         b.bytes.insert(b.bytes.end(), {6, 0, 0, 0, 32, 0});
       },
       "pcapng block at offset {} is cut off: 6 of its first 12 bytes there"},
      {"cut inside a packet",
       [&](testing::PcapngBlocks& b) {
         b.Packet(0, 0, packet);
         b.bytes.resize(b.bytes.size() - 10);
       },
       "pcapng block at offset {} is cut off: " +
           std::to_string(32 + (packet.size() + 3) / 4 * 4 - 10) + " of its " +
           std::to_string(32 + (packet.size() + 3) / 4 * 4) + " bytes there"},
  };
  const auto write = [&](const Buffer& bytes) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  };
  const auto with_offset = [](std::string reason, std::size_t offset) {
    return reason.replace(reason.find("{}"), 2, std::to_string(offset));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PcapngBlocks b;
    b.Section().Interface(kLinkEthernet, 262144).Packet(0, 0, packet);
    const std::size_t offset = b.bytes.size();
    c.add(b);
    write(b.bytes);
    sink_.flows.clear();
    const Status s = Replay();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Code(), ErrorCode::kPartial);
    EXPECT_EQ(s.error().Message(), "capture file \"" + path_ +
                                       "\" ends in a damaged or cut-off record after 1 packet (" +
                                       with_offset(c.reason, offset) + ")");
    EXPECT_THAT(sink_.flows, SizeIs(1));
  }
  // Damage in the section header itself: nothing to give.
  const std::pair<std::string, std::function<void(testing::PcapngBlocks&)>> headers[] = {
      {"pcapng section header at offset 0: version 2.0 is not supported",
       [](testing::PcapngBlocks& b) { b.Section(2); }},
      {"pcapng section header at offset 0 has no byte-order magic",
       [&](testing::PcapngBlocks& b) {
         b.Section();
         patch32(b, 8, 0x01020304);
       }},
  };
  for (const auto& [reason, make] : headers) {
    SCOPED_TRACE(reason);
    testing::PcapngBlocks b;
    make(b);
    b.Interface(kLinkEthernet, 262144).Packet(0, 0, packet);
    write(b.bytes);
    const Status s = Replay();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Code(), ErrorCode::kCorrupt);
    EXPECT_EQ(s.error().Message(), "read capture file \"" + path_ + "\": " + reason);
  }
}

// PKTAP records of a process the system could not name carry its PID and an empty name; they
// go to the unknown process, as a live capture shows packets without a known owner.
TEST_F(ReplayTest, PktapRecordsWithAnEmptyNameGoToTheUnknownProcess) {
  Write(kLinkPKTAP,
        {{0, Leaving(321, "", IP("192.0.2.10", "203.0.113.5", kTCPProto, TCP(50000, 443, {})))},
         {1, Leaving(322, "sshd", IP("192.0.2.10", "203.0.113.6", kTCPProto, TCP(50001, 22, {})))}});
  ASSERT_TRUE(Replay().has_value());
  const model::Flow* unnamed = FlowTo("203.0.113.5", 443);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->pid, 321);
  EXPECT_EQ(unnamed->process_name, "(unknown process)");
  EXPECT_EQ(unnamed->process_name, kUnknownProcessName);
  const model::Flow* named = FlowTo("203.0.113.6", 22);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->process_name, "sshd");
}

// With real ECH the name DNS gave for the address stands in for the public name and the flow is
// marked; GREASE ECH, beside the real name or to the public name itself, changes nothing.
TEST_F(ReplayTest, EncryptedClientHelloNamesTheFlowFromDNS) {
  std::vector<Rec> records;
  for (const TimedRecord& r : EchRecording()) records.push_back({r.at, r.bytes});
  Write(kLinkPKTAP, records);
  ASSERT_TRUE(Replay().has_value());
  struct Want {
    const char* ip;
    const char* domain;
    const char* attribution;
    bool ech;
  };
  const Want wants[] = {
      {"198.51.100.20", "real.example", "dns_correlated", true},
      {"198.51.100.21", "grease.example", "direct_sni", false},
      {"198.51.100.22", "public.example", "direct_sni", false},
      {"198.51.100.30", "hinted.example", "dns_correlated", true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.ip);
    const model::Flow* f = FlowTo(w.ip, 443);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->domain, w.domain);
    EXPECT_EQ(model::AttributionLabel(f->attribution), w.attribution);
    EXPECT_EQ(f->ech, w.ech);
    EXPECT_EQ(f->process_name, "browser");
  }
  // The address hint of an HTTPS answer is an answer of its own.
  EXPECT_THAT(sink_.answers,
              ::testing::Contains(::testing::AllOf(
                  Field(&model::DNSAnswer::host, "hinted.example"),
                  Field(&model::DNSAnswer::ip, model::testing::Ip("198.51.100.30")))));
}

}  // namespace
}  // namespace vantrel::collector
