#include "collector/kernel_capture_linux.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/kernel_maps_fake_linux.h"
#include "names/names_testing.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using model::Attribution;
using model::FlowDirection;
using testing::Addr;
using testing::Buffer;
using testing::ConnKey;
using testing::Event;
using testing::FakeKernelMaps;
using testing::FakeOwnerLookup;
using Step = FakeKernelMaps::Step;

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;

class Recording final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer& answer) override { answers.push_back(answer); }
  void OnFlow(const model::Flow& flow) override { flows.push_back(flow); }
  void OnLosses(const CaptureLosses& since_start) override { losses.push_back(since_start); }
  std::vector<model::DNSAnswer> answers;
  std::vector<model::Flow> flows;
  std::vector<CaptureLosses> losses;
};

// The wall time of a kernel time in the fake's clock.
model::TimePoint WallOf(std::chrono::nanoseconds kernel) {
  return testing::At(0) +
         std::chrono::duration_cast<model::TimePoint::duration>(kernel - FakeKernelMaps::kStart);
}

class KernelCapturerTest : public ::testing::Test {
 protected:
  // Runs a capturer over the script to its end.
  void Capture(std::vector<Step> script, EngineOptions options = {}) {
    options.debug = DebugLog{};
    auto maps = std::make_unique<FakeKernelMaps>(std::move(script), stop_);
    maps_ = maps.get();
    maps_->owners = kernel_owners_;
    maps_->losses = losses_at_load_;
    auto owners = std::make_unique<FakeOwnerLookup>(lookup_);
    lookup_seen_ = owners.get();
    auto clock = std::make_unique<FakeKernelMaps::Clock>(*maps_);
    capturer_ = std::make_unique<KernelCapturer>(std::move(maps), std::move(owners),
                                                 std::move(options), std::move(clock));
    ASSERT_TRUE(capturer_->Run(stop_, sink_));
  }

  StopCondition stop_;
  Recording sink_;
  FakeOwnerLookup lookup_;                    // what the capturer is given
  std::map<std::uint64_t, vt_owner> kernel_owners_;
  KernelLosses losses_at_load_{};
  std::unique_ptr<KernelCapturer> capturer_;
  FakeKernelMaps* maps_ = nullptr;            // the capturer's, after Capture
  FakeOwnerLookup* lookup_seen_ = nullptr;    // the capturer's, after Capture
};

vt_event Opened(const vt_conn_key& key, std::string_view local, std::uint16_t port,
                const vt_owner& owner, vt_direction direction = VT_OUT,
                std::uint8_t flags = kSyn) {
  vt_event event = Event(VT_EVENT_OPEN, key, local, port, direction, flags);
  event.owner = owner;
  return event;
}

// Ticks every 5 s, parts at 60 s.
EngineOptions WithActiveLimit() {
  EngineOptions options;
  options.tick = 5s;
  options.active = 60s;
  return options;
}

// A first step: TCP connections opened by one process, each with a packet either way counted.
struct Opening {
  vt_conn_key key;
  std::string_view local;
  std::uint16_t local_port;
  std::uint64_t out, in;
};
Step OpenedBy(const vt_owner& owner, std::vector<Opening> openings) {
  Step step;
  step.change = [openings](FakeKernelMaps& m) {
    for (const Opening& o : openings) m.Count(o.key, o.out, o.in, 1, 1);
  };
  for (const Opening& o : openings) {
    step.events.push_back({Opened(o.key, o.local, o.local_port, owner), {}});
  }
  return step;
}

std::pair<vt_event, Buffer> Copied(const vt_conn_key& key, std::string_view local,
                                   std::uint16_t local_port, std::string_view remote,
                                   vt_direction direction, Buffer segment) {
  const std::uint8_t protocol = key.protocol;
  Buffer ip = direction == VT_OUT ? testing::IP(local, remote, protocol, segment)
                                  : testing::IP(remote, local, protocol, segment);
  return {Event(VT_EVENT_PACKET, key, local, local_port, direction,
                protocol == IPPROTO_TCP ? kAck : 0),
          std::move(ip)};
}

// A connection's first flight, copied in one or more packets, names it with the rank of its
// kind; the kernel is told to stop copying only once the flight is whole. Its socket's release
// lets it go with the kernel's last counts, read a grace time later (a late FIN counts), as
// one flow under the process the kernel recorded, with the executable and cgroup path read when
// it was first seen.
TEST_F(KernelCapturerTest, AConnectionFromOpenToReleaseIsOneNamedFlow) {
  const Buffer hello = names::testing::ClientHelloRecordOfSize("shop.example", 700);
  const std::size_t half = hello.size() / 2;
  const Buffer head = testing::Text("GET /cart HTTP/1.1\r\nHost: Shop.Example\r\nAccept: */*\r\n\r\n");
  struct Case {
    std::string what;
    std::uint16_t port;
    std::vector<Buffer> segments;
    Attribution rank;
  };
  const Case cases[] = {
      {"ClientHello", 443, {testing::TCP(40000, 443, hello)}, Attribution::kDirectSni},
      {"ClientHello in two packets",
       443,
       {testing::TCP(40000, 443, Bytes(hello).first(half), kAck, 1000),
        testing::TCP(40000, 443, Bytes(hello).subspan(half), kAck, 1000 + half)},
       Attribution::kDirectSni},
      {"HTTP request head", 80, {testing::TCP(40000, 80, head)}, Attribution::kDirectHttpHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopCondition stop;
    Recording sink;
    lookup_.names = {{300, "curl"}};
    lookup_.executables = {{300, "/usr/bin/curl"}};
    lookup_.cgroups = {{77, "/system.slice/fetch.service"}};
    const vt_conn_key key = ConnKey(1, "198.51.100.7", c.port);
    std::vector<Step> script;
    script.push_back({0s, {}, {{Opened(key, "192.0.2.10", 40000, testing::Owner(300, "curl-thread", 77)), {}}}});
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      script.push_back({100ms,
                        [key, i](FakeKernelMaps& m) {
                          // Not settled while the flight is still being gathered.
                          if (i > 0) {
                            EXPECT_FALSE(m.Settled(key));
                          }
                        },
                        {Copied(key, "192.0.2.10", 40000, "198.51.100.7", VT_OUT, c.segments[i])}});
    }
    // Released just before the tick of 5 s, which must not let it go yet.
    script.push_back({4500ms,
                      [key](FakeKernelMaps& m) {
                        EXPECT_TRUE(m.Settled(key));
                        m.Count(key, 700, 5000, 6, 7, FakeKernelMaps::kStart + 1ms);
                      },
                      {{testing::Close(1), {}}}});
    // A FIN counted after the release and after that tick, before the grace time is over.
    script.push_back({500ms, [key](FakeKernelMaps& m) {
                        EXPECT_FALSE(m.Forgotten(key));
                        m.Count(key, 700, 5000, 7, 7);
                      }, {}});
    script.push_back({5s, [key](FakeKernelMaps& m) { EXPECT_TRUE(m.Forgotten(key)); }, {}});
    auto maps = std::make_unique<FakeKernelMaps>(std::move(script), stop);
    FakeKernelMaps* m = maps.get();
    auto clock = std::make_unique<FakeKernelMaps::Clock>(*m);
    EngineOptions options;
    options.debug = DebugLog{};
    KernelCapturer capturer(std::move(maps), std::make_unique<FakeOwnerLookup>(lookup_), options,
                            std::move(clock));
    ASSERT_TRUE(capturer.Run(stop, sink));

    ASSERT_EQ(sink.flows.size(), 1u);
    const model::Flow& f = sink.flows[0];
    EXPECT_EQ(f.pid, 300);
    EXPECT_EQ(f.process_name, "curl");
    EXPECT_EQ(f.exe_path, "/usr/bin/curl");
    EXPECT_EQ(f.cgroup, "/system.slice/fetch.service");
    EXPECT_EQ(f.remote_ip, *model::ParseIP("198.51.100.7"));
    EXPECT_EQ(f.remote_port, c.port);
    EXPECT_EQ(f.proto, model::Transport::kTCP);
    EXPECT_EQ(f.domain, "shop.example");
    EXPECT_EQ(f.attribution, c.rank);
    EXPECT_EQ(f.direction, FlowDirection::kOutbound);
    EXPECT_EQ(f.bytes_out, 700);
    EXPECT_EQ(f.bytes_in, 5000);
    EXPECT_EQ(f.connections, 1);
    EXPECT_EQ(f.first_at, WallOf(FakeKernelMaps::kStart + 1ms));
    // The last packet: the FIN counted half a second after the release.
    EXPECT_EQ(f.observed_at, testing::At(0.1 * static_cast<double>(c.segments.size()) + 5.0));
  }
}

// A connection open past the active limit leaves its counts so far as its first part
// (connections 1) and goes on; what it carries later leaves as a delta (connections 0) when
// its socket is released. One that carries nothing more leaves no empty part.
TEST_F(KernelCapturerTest, ALongConnectionLeavesInParts) {
  const vt_conn_key busy = ConnKey(2, "198.51.100.20", 443);
  const vt_conn_key quiet = ConnKey(3, "198.51.100.21", 443);
  Capture({OpenedBy(testing::Owner(400, "sync"),
                    {{busy, "192.0.2.10", 41000, 100, 200}, {quiet, "192.0.2.10", 41001, 10, 20}}),
           {30s, [&](FakeKernelMaps& m) { m.Count(busy, 1100, 2200, 10, 10); }, {}},
           {35s, [&](FakeKernelMaps& m) { m.Count(busy, 1500, 2500, 14, 12); }, {}},
           {10s, {}, {{testing::Close(2), {}}}},
           {70s, {}, {}}},
          WithActiveLimit());

  const model::TimePoint t0 = WallOf(FakeKernelMaps::kStart);
  struct Part {
    std::uint16_t port;
    std::int64_t out, in, connections;
    model::TimePoint first, last;
  };
  // In the order of their addresses, then of their parts.
  const Part want[] = {
      {443, 1100, 2200, 1, t0, t0 + 30s},      // busy at the tick of 60 s
      {443, 400, 300, 0, t0 + 60s, t0 + 65s},  // busy's rest, at its release
      {443, 10, 20, 1, t0, t0},                // quiet at the tick of 60 s, and never again
  };
  std::vector<model::Flow> flows = sink_.flows;
  std::stable_sort(flows.begin(), flows.end(), [](const model::Flow& a, const model::Flow& b) {
    return a.remote_ip.bytes < b.remote_ip.bytes;
  });
  ASSERT_EQ(flows.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const model::Flow& f = flows[i];
    EXPECT_EQ(f.remote_ip, *model::ParseIP(i == 2 ? "198.51.100.21" : "198.51.100.20"));
    EXPECT_EQ(f.bytes_out, want[i].out);
    EXPECT_EQ(f.bytes_in, want[i].in);
    EXPECT_EQ(f.connections, want[i].connections);
    EXPECT_EQ(f.first_at, want[i].first);
    EXPECT_EQ(f.observed_at, want[i].last);
  }
}

// A connection whose CLOSE was lost (a full ring) but whose counters say its socket was
// released is let go at the active limit as a released one, once, and forgotten; a connection
// that is never counted is checked as well, so that neither stays for ever.
TEST_F(KernelCapturerTest, AReleaseTheRingLostIsFoundInTheCounters) {
  const vt_conn_key counted = ConnKey(61, "198.51.100.80", 443);
  const vt_conn_key loopback = ConnKey(62, "127.0.0.1", 8080);
  Capture({OpenedBy(testing::Owner(900, "app"), {{counted, "192.0.2.10", 46000, 100, 200},
                                                  {loopback, "127.0.0.1", 46001, 1, 1}}),
           {10s,
            [&](FakeKernelMaps& m) {
              m.Count(counted, 150, 250, 3, 3);
              m.stats[counted].flags |= VT_FLAG_RELEASED;
              m.stats[loopback].flags |= VT_FLAG_RELEASED;
            },
            {}},
           {60s, [&](FakeKernelMaps& m) {
              EXPECT_TRUE(m.Forgotten(counted));
              EXPECT_TRUE(m.Forgotten(loopback));
            }, {}}},
          WithActiveLimit());
  ASSERT_EQ(sink_.flows.size(), 1u);
  EXPECT_EQ(sink_.flows[0].bytes_out, 150);
  EXPECT_EQ(sink_.flows[0].bytes_in, 250);
  EXPECT_EQ(sink_.flows[0].connections, 1);
}

// A socket the kernel has no owner for (made before the programs were loaded) is looked up
// once by its ends (once for all its connections); the owner of a socket whose opening was lost comes from the owner map;
// without either it is the unknown process. An accepted socket without one (its listener is
// older than the programs) is looked up only when this namespace has its listener. Connections still open leave at the end of
// Run.
TEST_F(KernelCapturerTest, OwnersMissingFromTheKernelAreLookedUpOnce) {
  lookup_.by_local_port = {{42000, SocketOwner{77, "legacy"}},
                           {8080, SocketOwner{90, "httpd"}},
                           {9090, SocketOwner{91, "elsewhere"}},
                           {42003, SocketOwner{95, "ntpd"}}};
  lookup_.listening = {8080};
  kernel_owners_ = {{12, testing::Owner(88, "late-open", 5)}};
  const vt_conn_key found = ConnKey(11, "198.51.100.30", 443);
  const vt_conn_key lost_open = ConnKey(12, "198.51.100.31", 443);
  const vt_conn_key unknown = ConnKey(13, "198.51.100.32", 443);
  const vt_conn_key accepted_here = ConnKey(14, "198.51.100.33", 50000);
  const vt_conn_key accepted_elsewhere = ConnKey(15, "198.51.100.34", 50001);
  const vt_conn_key udp_one = ConnKey(16, "198.51.100.35", 123, IPPROTO_UDP);
  const vt_conn_key udp_two = ConnKey(16, "198.51.100.36", 123, IPPROTO_UDP);
  const Buffer data = testing::TCP(42000, 443, testing::Text("\x17\x03\x03\x00\x01x"));
  Capture({{0s,
            [&](FakeKernelMaps& m) {
              m.Count(found, 1, 2, 1, 1);
              m.Count(lost_open, 3, 4, 1, 1);
              m.Count(unknown, 5, 6, 1, 1);
              m.Count(accepted_here, 7, 8, 1, 1);
              m.Count(accepted_elsewhere, 9, 10, 1, 1);
              m.Count(udp_one, 48, 48, 1, 1);
              m.Count(udp_two, 48, 48, 1, 1);
            },
            {{Opened(found, "192.0.2.10", 42000, testing::Owner(0, ""), VT_OUT, kAck), {}},
             Copied(found, "192.0.2.10", 42000, "198.51.100.30", VT_OUT, data),
             Copied(found, "192.0.2.10", 42000, "198.51.100.30", VT_OUT, data),
             Copied(lost_open, "192.0.2.10", 42001, "198.51.100.31", VT_OUT, data),
             {Opened(unknown, "192.0.2.10", 42002, testing::Owner(0, ""), VT_OUT, kAck), {}},
             {Opened(accepted_here, "192.0.2.10", 8080, testing::Owner(0, ""), VT_IN, kAck), {}},
             {Opened(accepted_elsewhere, "192.0.2.10", 9090, testing::Owner(0, ""), VT_IN, kAck),
              {}},
             {Opened(udp_one, "192.0.2.10", 42003, testing::Owner(0, ""), VT_OUT, 0), {}},
             {Opened(udp_two, "192.0.2.10", 42003, testing::Owner(0, ""), VT_OUT, 0), {}}}}});

  ASSERT_EQ(sink_.flows.size(), 7u);
  std::map<std::string, std::pair<std::int32_t, std::string>> owners;
  for (const model::Flow& f : sink_.flows) {
    owners[f.remote_ip.ToString()] = {f.pid, f.process_name};
  }
  const std::map<std::string, std::pair<std::int32_t, std::string>> want = {
      {"198.51.100.30", {77, "legacy"}},
      {"198.51.100.31", {88, "late-open"}},
      {"198.51.100.32", {0, "(unknown process)"}},
      {"198.51.100.33", {90, "httpd"}},
      {"198.51.100.34", {0, "(unknown process)"}},
      {"198.51.100.35", {95, "ntpd"}},
      {"198.51.100.36", {95, "ntpd"}},
  };
  EXPECT_EQ(owners, want);
  // found, unknown, accepted_here and the UDP socket, once each
  EXPECT_EQ(lookup_seen_->finds, 4);
}

// An accepted socket whose OPEN carries its listener's owner (a server in any network
// namespace) is that server's: an inbound flow keyed by its sender, even where the ports alone
// would make the local end the client, and with no lookup in this namespace's tables.
TEST_F(KernelCapturerTest, AnAcceptedConnectionIsItsListenersOwners) {
  vt_owner server = testing::Owner(700, "python3", 12);
  server.flags = VT_OWNER_ACCEPTED;
  const vt_conn_key https = ConnKey(71, "198.51.100.90", 50000);  // the client's end
  const vt_conn_key odd = ConnKey(72, "198.51.100.91", 5060);     // a client on a service port
  Capture({{0s,
            [&](FakeKernelMaps& m) {
              m.Count(https, 200000, 50000, 10, 10);
              m.Count(odd, 30, 40, 1, 1);
            },
            {{Opened(https, "192.0.2.10", 443, server, VT_IN, kAck), {}},
             {Opened(odd, "192.0.2.10", 50001, server, VT_IN, kAck), {}}}}});
  ASSERT_EQ(sink_.flows.size(), 2u);
  std::map<std::string, model::Flow> by_remote;
  for (const model::Flow& f : sink_.flows) by_remote[f.remote_ip.ToString()] = f;
  struct Want {
    const char* remote;
    std::uint16_t port;
    std::int64_t out, in;
  };
  for (const Want& want : {Want{"198.51.100.90", 50000, 200000, 50000},
                           Want{"198.51.100.91", 5060, 30, 40}}) {
    SCOPED_TRACE(want.remote);
    ASSERT_TRUE(by_remote.contains(want.remote));
    const model::Flow& f = by_remote[want.remote];
    EXPECT_EQ(f.pid, 700);
    EXPECT_EQ(f.process_name, "python3");
    EXPECT_EQ(f.direction, FlowDirection::kInbound);
    EXPECT_EQ(f.remote_port, want.port);
    EXPECT_EQ(f.bytes_out, want.out);
    EXPECT_EQ(f.bytes_in, want.in);
    EXPECT_EQ(f.domain, "");
  }
  EXPECT_TRUE(maps_->Settled(https));
  EXPECT_TRUE(maps_->Settled(odd));
  EXPECT_EQ(lookup_seen_->finds, 0);
}

// Connections a peer opened are not destinations: they leave as inbound flows, unnamed by
// their payloads, and the kernel stops copying them at once.
TEST_F(KernelCapturerTest, ConnectionsAPeerOpenedAreInbound) {
  struct Case {
    std::string what;
    std::uint8_t protocol;
    vt_direction first;
    std::uint8_t flags;
    bool listening;  // the local port is a listening socket's
    std::uint16_t local_port, remote_port;
    FlowDirection want;
  };
  const Case cases[] = {
      {"SYN sent", IPPROTO_TCP, VT_OUT, kSyn, false, 50000, 8443, FlowDirection::kOutbound},
      {"SYN sent from a server-like port", IPPROTO_TCP, VT_OUT, kSyn, false, 8443, 50000,
       FlowDirection::kOutbound},
      {"SYN-ACK sent", IPPROTO_TCP, VT_OUT, kSyn | kAck, false, 8443, 50000,
       FlowDirection::kInbound},
      {"SYN received", IPPROTO_TCP, VT_IN, kSyn, false, 8443, 50000, FlowDirection::kInbound},
      {"opening unseen, local port listening", IPPROTO_TCP, VT_IN, kAck, true, 50001, 50000,
       FlowDirection::kInbound},
      {"opening unseen, local port the more server-like", IPPROTO_TCP, VT_OUT, kAck, false, 9000,
       50000, FlowDirection::kInbound},
      {"opening unseen, remote port the more server-like", IPPROTO_TCP, VT_OUT, kAck, false,
       50000, 443, FlowDirection::kOutbound},
      {"UDP, first datagram sent", IPPROTO_UDP, VT_OUT, 0, false, 8443, 50000,
       FlowDirection::kOutbound},
      {"UDP, first datagram received", IPPROTO_UDP, VT_IN, 0, true, 50001, 50000,
       FlowDirection::kInbound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopCondition stop;
    Recording sink;
    FakeOwnerLookup lookup;
    if (c.listening) lookup.listening = {c.local_port};
    const vt_conn_key key = ConnKey(21, "198.51.100.40", c.remote_port, c.protocol);
    auto maps = std::make_unique<FakeKernelMaps>(
        std::vector<Step>{{0s,
                           [key](FakeKernelMaps& m) { m.Count(key, 10, 20, 1, 1); },
                           {{Opened(key, "192.0.2.10", c.local_port, testing::Owner(500, "server"),
                                    c.first, c.flags),
                             {}}}}},
        stop);
    FakeKernelMaps* m = maps.get();
    KernelCapturer capturer(std::move(maps), std::make_unique<FakeOwnerLookup>(lookup), {},
                            std::make_unique<FakeKernelMaps::Clock>(*m));
    ASSERT_TRUE(capturer.Run(stop, sink));
    ASSERT_EQ(sink.flows.size(), 1u);
    EXPECT_EQ(sink.flows[0].direction, c.want);
    EXPECT_EQ(sink.flows[0].remote_port, c.remote_port);
    EXPECT_EQ(m->Settled(key), c.want == FlowDirection::kInbound);
  }
}

// With only_cgroup, only the connections of sockets made in that cgroup leave, and only their
// DNS answers are read; a socket without a recorded owner is judged by the cgroup its packets
// carry.
TEST_F(KernelCapturerTest, OnlyTheChosenCgroupsConnectionsAreKept) {
  const vt_conn_key ours = ConnKey(31, "198.51.100.50", 443);
  const vt_conn_key theirs = ConnKey(32, "198.51.100.51", 443);
  const vt_conn_key ours_unowned = ConnKey(33, "198.51.100.52", 443);
  const vt_conn_key their_dns = ConnKey(34, "192.0.2.53", 53, IPPROTO_UDP);
  const vt_conn_key their_unowned = ConnKey(35, "198.51.100.53", 443);
  vt_event other = Opened(their_unowned, "192.0.2.10", 43004, testing::Owner(0, ""));
  other.sk_cgroup = 10;
  vt_event unowned = Opened(ours_unowned, "192.0.2.10", 43002, testing::Owner(0, ""));
  unowned.sk_cgroup = 9;
  const Buffer answer = testing::UDP(
      53, 43003, testing::DNSResponse("their.example", {{.data = Addr("198.51.100.51")}}));
  EngineOptions options;
  options.only_cgroup = 9;
  Capture({{0s,
            [&](FakeKernelMaps& m) {
              for (const auto& k : {ours, theirs, ours_unowned, their_dns}) m.Count(k, 1, 1, 1, 1);
            },
            {{Opened(ours, "192.0.2.10", 43000, testing::Owner(600, "inside", 9)), {}},
             {Opened(theirs, "192.0.2.10", 43001, testing::Owner(601, "outside", 10)), {}},
             {unowned, {}},
             {other, {}},
             {Opened(their_dns, "192.0.2.10", 43003, testing::Owner(601, "outside", 10)), {}},
             Copied(their_dns, "192.0.2.10", 43003, "192.0.2.53", VT_IN, answer)}}},
          options);
  std::vector<std::string> remotes;
  for (const model::Flow& f : sink_.flows) remotes.push_back(f.remote_ip.ToString());
  std::sort(remotes.begin(), remotes.end());
  EXPECT_EQ(remotes, (std::vector<std::string>{"198.51.100.50", "198.51.100.52"}));
  EXPECT_TRUE(sink_.answers.empty());
  EXPECT_EQ(lookup_seen_->finds, 1);  // ours_unowned; no socket of another cgroup is looked up
  EXPECT_TRUE(maps_->Settled(theirs));
  EXPECT_TRUE(maps_->Settled(their_dns));
}

// A DNS answer copied from a local resolver's socket reaches the sink and names a later
// connection to its address that gave no name of its own; the loopback exchange itself is no
// destination, and the resolver's socket is never settled. What a local DNS server sends is
// no answer to this machine. A loopback socket without a recorded owner is looked up only
// when it carries DNS (the answer's process).
TEST_F(KernelCapturerTest, ADnsAnswerNamesALaterAddressOnlyConnection) {
  const vt_conn_key resolver = ConnKey(41, "127.0.0.53", 53, IPPROTO_UDP);
  const vt_conn_key later = ConnKey(42, "198.51.100.60", 5222);
  const vt_conn_key served = ConnKey(43, "192.0.2.99", 40001, IPPROTO_UDP);
  const vt_conn_key local = ConnKey(44, "127.0.0.1", 6001);
  lookup_.by_local_port = {{5353, SocketOwner{700, "app"}}, {6000, SocketOwner{1, "local"}}};
  const Buffer answer = testing::UDP(
      53, 5353, testing::DNSResponse("chat.example", {{.ttl = 60, .data = Addr("198.51.100.60")}}));
  const Buffer sent = testing::UDP(
      53, 40001, testing::DNSResponse("other.example", {{.data = Addr("198.51.100.61")}}));
  Capture({{0s,
            [&](FakeKernelMaps& m) {
              m.Count(resolver, 40, 80, 1, 1);
              m.Count(served, 50, 40, 1, 1);
            },
            {{Opened(resolver, "127.0.0.1", 5353, testing::Owner(0, ""), VT_OUT, 0), {}},
             {Opened(local, "127.0.0.1", 6000, testing::Owner(0, ""), VT_OUT, kAck), {}},
             Copied(resolver, "127.0.0.1", 5353, "127.0.0.53", VT_IN, answer),
             {Opened(served, "192.0.2.10", 53, testing::Owner(710, "dnsd"), VT_IN, 0), {}},
             Copied(served, "192.0.2.10", 53, "192.0.2.99", VT_OUT, sent)}},
           {1s,
            [&](FakeKernelMaps& m) { m.Count(later, 300, 400, 3, 3); },
            {{Opened(later, "192.0.2.10", 44000, testing::Owner(700, "app")), {}},
             {testing::Close(42), {}}}},
           {6s, {}, {}}});

  ASSERT_EQ(sink_.answers.size(), 1u);
  EXPECT_EQ(sink_.answers[0].host, "chat.example");
  EXPECT_EQ(sink_.answers[0].ip, *model::ParseIP("198.51.100.60"));
  EXPECT_EQ(sink_.answers[0].pid, 700);
  ASSERT_EQ(sink_.flows.size(), 2u);  // the later connection, and the server's inbound one
  std::sort(sink_.flows.begin(), sink_.flows.end(),
            [](const model::Flow& a, const model::Flow& b) { return a.direction < b.direction; });
  EXPECT_EQ(sink_.flows[1].direction, FlowDirection::kInbound);
  EXPECT_EQ(sink_.flows[0].remote_ip, *model::ParseIP("198.51.100.60"));
  EXPECT_EQ(sink_.flows[0].domain, "chat.example");
  EXPECT_EQ(sink_.flows[0].attribution, Attribution::kDnsCorrelated);
  EXPECT_EQ(sink_.flows[0].bytes_out, 300);
  EXPECT_FALSE(maps_->Settled(resolver));
  EXPECT_EQ(lookup_seen_->finds, 1);
  EXPECT_TRUE(maps_->Forgotten(later));
}

// A DNS server's answer over TCP, its length in one segment and its message in the next, is
// read from the first payload the kernel copies (it copies no SYN-ACK).
TEST_F(KernelCapturerTest, ADnsAnswerOverTcpIsReadFromItsFirstPayload) {
  const vt_conn_key key = ConnKey(51, "192.0.2.53", 53);
  const Buffer message =
      testing::DNSResponse("tcp.example", {{.data = Addr("198.51.100.70")}});
  const Buffer length = {static_cast<std::uint8_t>(message.size() >> 8),
                         static_cast<std::uint8_t>(message.size())};
  Capture({{0s,
            [&](FakeKernelMaps& m) { m.Count(key, 30, 60, 2, 3); },
            {{Opened(key, "192.0.2.10", 45000, testing::Owner(800, "dig")), {}},
             Copied(key, "192.0.2.10", 45000, "192.0.2.53", VT_IN,
                    testing::TCP(53, 45000, length, kAck, 7001)),
             Copied(key, "192.0.2.10", 45000, "192.0.2.53", VT_IN,
                    testing::TCP(53, 45000, message, kAck, 7003))}}});
  ASSERT_EQ(sink_.answers.size(), 1u);
  EXPECT_EQ(sink_.answers[0].host, "tcp.example");
  EXPECT_EQ(sink_.answers[0].pid, 800);
}

// A connection that gives no name of its own borrows one from a DNS answer: marked
// dns_other_app when another program received it, dns_correlated when its own process did. A
// connection to a DNS server is named by its query, or by the question of a response whose
// query the kernel did not copy, never by the names of the server's address.
TEST_F(KernelCapturerTest, BorrowedNamesAreMarkedAndDnsConnectionsNamedByTheirQuestions) {
  const vt_conn_key browser = ConnKey(60, "192.0.2.53", 53, IPPROTO_UDP);
  const vt_conn_key query = ConnKey(61, "192.0.2.53", 53, IPPROTO_UDP);
  const vt_conn_key late = ConnKey(62, "192.0.2.53", 53);
  const vt_conn_key borrowed = ConnKey(63, "198.51.100.2", 443);
  const vt_conn_key own = ConnKey(64, "198.51.100.2", 8443);
  const vt_owner dig = testing::Owner(800, "dig");
  const Buffer late_answer =
      testing::DNSResponse("late.example", {{.data = Addr("198.51.100.3")}});
  Buffer framed = {static_cast<std::uint8_t>(late_answer.size() >> 8),
                   static_cast<std::uint8_t>(late_answer.size())};
  framed.insert(framed.end(), late_answer.begin(), late_answer.end());
  Capture({{0s,
            [&](FakeKernelMaps& m) {
              m.Count(query, 40, 80, 1, 1);
              m.Count(late, 40, 80, 1, 1);
            },
            {// The resolver's address has a web name of its own, which a browser looked up.
             {Opened(browser, "192.0.2.10", 42000, testing::Owner(900, "browser"), VT_OUT, 0),
              {}},
             Copied(browser, "192.0.2.10", 42000, "192.0.2.53", VT_IN,
                    testing::UDP(53, 42000,
                                 testing::DNSResponse("www.resolver.example",
                                                      {{.data = Addr("192.0.2.53")}}))),
             {Opened(query, "192.0.2.10", 41000, dig, VT_OUT, 0), {}},
             Copied(query, "192.0.2.10", 41000, "192.0.2.53", VT_OUT,
                    testing::UDP(41000, 53,
                                 testing::DNSResponse("Telemetry.Example.NET", {}, false))),
             Copied(query, "192.0.2.10", 41000, "192.0.2.53", VT_IN,
                    testing::UDP(53, 41000,
                                 testing::DNSResponse("telemetry.example.net",
                                                      {{.data = Addr("198.51.100.2")}}))),
             {Opened(late, "192.0.2.10", 45000, dig), {}},
             Copied(late, "192.0.2.10", 45000, "192.0.2.53", VT_IN,
                    testing::TCP(53, 45000, framed, kAck, 7001))}},
           {1s,
            [&](FakeKernelMaps& m) {
              m.Count(borrowed, 300, 400, 3, 3);
              m.Count(own, 300, 400, 3, 3);
            },
            {{Opened(borrowed, "192.0.2.10", 44000, testing::Owner(810, "curl")), {}},
             {Opened(own, "192.0.2.10", 44001, dig), {}}}}});

  std::map<std::uint16_t, std::pair<std::string, std::string>> got;
  for (const model::Flow& f : sink_.flows) {
    if (f.pid != 800 && f.pid != 810) continue;
    got[f.remote_port == 53 ? (f.proto == Transport::kUDP ? 1 : 2) : f.remote_port] = {
        f.domain, std::string(model::AttributionLabel(f.attribution))};
  }
  const std::map<std::uint16_t, std::pair<std::string, std::string>> want = {
      {1, {"telemetry.example.net", "dns_query"}},
      {2, {"late.example", "dns_query"}},
      {443, {"telemetry.example.net", "dns_other_app"}},
      {8443, {"telemetry.example.net", "dns_correlated"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(maps_->Settled(query));
}

// The kernel's losses reach the sink as totals since the run began, when they grow and once
// at the end.
TEST_F(KernelCapturerTest, LossesSinceTheRunBeganReachTheSink) {
  losses_at_load_ = {5, 1, 0};
  EngineOptions options;
  options.tick = 5s;
  Capture({{6s, {}, {}},  // a tick with nothing lost: no report
           {5s, [](FakeKernelMaps& m) { m.losses = {8, 1, 2}; }, {}},
           {5s, {}, {}}},
          options);
  CaptureLosses grown;
  grown.ring = 3;
  grown.sockets = 2;
  const std::vector<CaptureLosses> want = {grown, grown};
  EXPECT_EQ(sink_.losses, want);
}

}  // namespace
}  // namespace vantrel::collector
