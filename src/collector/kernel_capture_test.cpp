// The packet logic of the kernel capture programs, run by the kernel on packets made here
// (BPF_PROG_TEST_RUN). The kernel gives a test run's packet a stand-in socket, new for every
// run, so the entries of kernel_capture_test.bpf.c take the socket cookie from the mark; the
// socket checks of the attached programs are covered by kernel_maps_linux_test.cpp.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/capture_engine.h"
#include "collector/kernel_capture_test.skel.h"
#include "collector/kernel_refused_test.skel.h"
#include "collector/kernel_object_linux.h"

namespace vantrel::collector {
namespace {

// Bits of the TCP flags byte, which BuildPacket stores at offset 13 of the TCP header.
constexpr std::uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

struct PacketSpec {
  bool ipv6 = false;
  std::uint8_t protocol = IPPROTO_TCP;
  std::string src = "10.0.0.1";
  std::string dst = "192.0.2.7";
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 443;
  std::size_t payload = 100;
  std::uint8_t tcp_flags = kAck | kPsh;
  int ip_option_words = 0;   // IPv4 options, in 4-byte words
  int tcp_option_words = 0;  // TCP options, in 4-byte words
  bool hop_by_hop = false;   // an IPv6 hop-by-hop header of 8 bytes
  std::uint16_t fragment_offset = 0;  // IPv4, in 8-byte units
  std::size_t cut = 0;                // bytes cut off the end
};

std::array<std::uint8_t, 16> Address16(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
  }
  return out;
}

// Writes v in network byte order: 443 is 0x01bb and becomes 01 bb. The vector must already reach
// at + 2 bytes, as nothing is resized here.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The packet with an Ethernet header in front, which a test run strips; the payload counts up
// from 0, so a copy shows where it was cut.
std::vector<std::uint8_t> BuildPacket(const PacketSpec& spec) {
  // The MAC addresses stay zero; just the EtherType at offset 12 is filled in, from which the
  // kernel takes the packet's protocol.
  std::vector<std::uint8_t> out(14, 0);
  PutU16(out, 12, spec.ipv6 ? ETH_P_IPV6 : ETH_P_IP);
  const std::size_t ip_at = out.size();
  // Whatever is not TCP gets the 8-byte UDP layout, the ICMP case included.
  const std::size_t transport_size =
      spec.protocol == IPPROTO_TCP ? 20 + 4 * spec.tcp_option_words : 8;
  if (spec.ipv6) {
    out.resize(out.size() + 40 + (spec.hop_by_hop ? 8 : 0));
    out[ip_at] = 0x60;
    // The IPv6 payload length leaves out the fixed 40-byte header but includes extension headers.
    // A hop-by-hop UDP packet with 1000 payload bytes has 8 + 8 + 1000 = 1016 here.
    PutU16(out, ip_at + 4, static_cast<std::uint16_t>(out.size() - ip_at - 40 + transport_size +
                                                      spec.payload));
    // Next header 0 announces hop-by-hop options; the real protocol then moves into the first byte
    // of that extension header.
    out[ip_at + 6] = spec.hop_by_hop ? 0 : spec.protocol;
    out[ip_at + 7] = 64;
    const auto src = Address16(spec.src), dst = Address16(spec.dst);
    std::memcpy(&out[ip_at + 8], src.data(), 16);
    std::memcpy(&out[ip_at + 24], dst.data(), 16);
    if (spec.hop_by_hop) out[ip_at + 40] = spec.protocol;  // length 0: 8 bytes
  } else {
    const std::size_t ihl = 20 + 4 * spec.ip_option_words;
    out.resize(out.size() + ihl);
    // Version 4 in the high half, header length in 4-byte words in the low half: three option
    // words make 32 bytes, so 0x48. The option bytes themselves stay zero, which reads as end of
    // options.
    out[ip_at] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    // Unlike the IPv6 field, the IPv4 total length includes the IP header.
    PutU16(out, ip_at + 2, static_cast<std::uint16_t>(ihl + transport_size + spec.payload));
    // The offset shares its 16 bits with the fragment flags, which stay clear for values below
    // 0x2000.
    PutU16(out, ip_at + 6, spec.fragment_offset);
    out[ip_at + 8] = 64;
    out[ip_at + 9] = spec.protocol;
    const auto src = Address16(spec.src), dst = Address16(spec.dst);
    // Address16 returns the mapped form, so the four IPv4 bytes start at offset 12.
    std::memcpy(&out[ip_at + 12], src.data() + 12, 4);
    std::memcpy(&out[ip_at + 16], dst.data() + 12, 4);
  }
  const std::size_t transport_at = out.size();
  out.resize(out.size() + transport_size);
  PutU16(out, transport_at, spec.src_port);
  PutU16(out, transport_at + 2, spec.dst_port);
  if (spec.protocol == IPPROTO_TCP) {
    // The data offset counts 4-byte words in the high half of the byte: 20 bytes give 0x50, and
    // three option words, 32 bytes, give 0x80.
    out[transport_at + 12] = static_cast<std::uint8_t>((transport_size / 4) << 4);
    out[transport_at + 13] = spec.tcp_flags;
  } else {
    PutU16(out, transport_at + 4, static_cast<std::uint16_t>(8 + spec.payload));
  }
  // The values wrap at 256, so the last byte of a payload of n bytes is (n - 1) mod 256.
  for (std::size_t i = 0; i < spec.payload; ++i) out.push_back(static_cast<std::uint8_t>(i));
  // Cutting comes last, after the length fields are written, so the headers still claim the full
  // size and the packet is truncated rather than merely shorter.
  out.resize(out.size() - spec.cut);
  return out;
}

// Holds its own copy of the packet bytes, so a test can look at them after the Poll callback has
// returned.
struct Seen {
  vt_event event;
  std::vector<std::uint8_t> packet;
};

// SetUp loads the test object anew for each test and hands it to maps_, the state the helpers
// share. Run sends one packet through a program, Events drains what the programs reported, and Key
// builds the key under which Stats finds the counters. The cookie given to Run and to Key must be
// the same, or the lookup misses.
class KernelCaptureTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kCookie = 0x1234;

  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // use maps_ without checking it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::size_t size = 0;
    const void* image = kernel_capture_test__elf_bytes(&size);
    auto object = KernelObject::Load(
        "kernel_capture_test", Bytes(static_cast<const std::uint8_t*>(image), size), DebugLog{});
    ASSERT_TRUE(object) << object.error().Message();
    auto maps = ObjectMaps::Create(std::move(*object));
    ASSERT_TRUE(maps) << maps.error().Message();
    maps_ = std::move(*maps);
  }

  // Runs the egress (VT_OUT) or ingress entry on the packet of socket `cookie`.
  void Run(std::uint8_t direction, const PacketSpec& spec, std::uint64_t cookie = kCookie) {
    std::vector<std::uint8_t> packet = BuildPacket(spec);
    __sk_buff context{};
    // The mark has 32 bits, so a cookie passed to Run must fit in them to match its key. The rest
    // of the context stays zero because the kernel refuses a test run that sets fields it does not
    // accept.
    context.mark = static_cast<std::uint32_t>(cookie);
    LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = packet.data(),
                .data_size_in = static_cast<std::uint32_t>(packet.size()), .ctx_in = &context,
                .ctx_size_in = sizeof context);
    const int program = maps_->Object().ProgramFd(direction == VT_OUT ? "vt_test_egress"
                                                                      : "vt_test_ingress");
    // A failed ASSERT leaves Run but not the test that called it.
    ASSERT_EQ(bpf_prog_test_run_opts(program, &options), 0) << std::strerror(errno);
    // Both entries return 1, the verdict that lets a packet pass.
    EXPECT_EQ(options.retval, 1u);
  }

  std::vector<Seen> Events() {
    std::vector<Seen> seen;
    StopCondition stop;
    // The timeout can be zero because a test run has finished, events included, by the time Run
    // returns. Events already read do not come back, which the tests that loop over cases rely on.
    const Status read = maps_->Poll(std::chrono::milliseconds(0), stop,
                                    [&](const vt_event& event, Bytes packet) {
                                      seen.push_back({event, {packet.begin(), packet.end()}});
                                    });
    EXPECT_TRUE(read) << read.error().Message();
    return seen;
  }

  static std::vector<std::uint32_t> Kinds(const std::vector<Seen>& seen) {
    std::vector<std::uint32_t> kinds;
    for (const Seen& s : seen) kinds.push_back(s.event.kind);
    return kinds;
  }

  // The remote end is the destination of an outgoing packet and the source of an incoming one, so
  // both directions of a connection share a key. It starts zeroed because the map and the memcmp
  // checks compare whole keys byte by byte.
  static vt_conn_key Key(const std::string& remote, std::uint16_t port,
                         std::uint8_t protocol = IPPROTO_TCP, std::uint64_t cookie = kCookie) {
    vt_conn_key key{};
    key.cookie = cookie;
    const auto address = Address16(remote);
    std::memcpy(key.remote, address.data(), 16);
    key.remote_port = port;
    key.protocol = protocol;
    return key;
  }

  std::unique_ptr<ObjectMaps> maps_;
};

constexpr std::uint32_t kOpen = VT_EVENT_OPEN, kPacket = VT_EVENT_PACKET;

TEST_F(KernelCaptureTest, CopiesTheFirstPayloadPacketsEachWayAndCountsTheRest) {
  vt_owner owner{};
  owner.pid = 4321;
  owner.cgroup = 99;
  // Copies no terminator; the zeroed owner supplies it for the string comparison below.
  std::memcpy(owner.comm, "curl", 4);
  const std::uint64_t cookie = kCookie;
  // The owner has to be in the map before the first packet, since the open event already carries
  // it.
  ASSERT_EQ(bpf_map_update_elem(maps_->Object().MapFd("vt_owners"), &cookie, &owner, BPF_ANY), 0);

  PacketSpec out;
  out.payload = 0;
  out.tcp_flags = kSyn;
  Run(VT_OUT, out);  // no payload: counted, not copied
  out.tcp_flags = kAck | kPsh;
  PacketSpec in = out;
  // Swapping the ends makes this the answer on the same connection, so it counts under the same
  // key.
  std::swap(in.src, in.dst);
  std::swap(in.src_port, in.dst_port);
  // Two rounds more than are copied. Sizes differ by round and direction, so a copy that is
  // missing or out of order shows in its length.
  for (std::size_t i = 1; i <= VT_FIRST_PACKETS + 2; ++i) {
    out.payload = 100 * i;
    in.payload = 10 * i;
    Run(VT_OUT, out);
    Run(VT_IN, in);
  }
  in.payload = 0;
  Run(VT_IN, in);

  const std::vector<Seen> seen = Events();
  // One open event and eight copies: this list assumes VT_FIRST_PACKETS is 4 and must change with
  // it.
  ASSERT_EQ(Kinds(seen), (std::vector<std::uint32_t>{kOpen, kPacket, kPacket, kPacket, kPacket,
                                                      kPacket, kPacket, kPacket, kPacket}));
  const vt_event& open = seen[0].event;
  EXPECT_EQ(open.direction, VT_OUT);
  EXPECT_EQ(open.tcp_flags, kSyn);
  EXPECT_EQ(open.local_port, 40000);
  EXPECT_EQ(0, std::memcmp(open.local, Address16("10.0.0.1").data(), 16));
  EXPECT_EQ(open.owner.pid, 4321u);
  EXPECT_EQ(open.owner.cgroup, 99u);
  EXPECT_STREQ(open.owner.comm, "curl");
  const vt_conn_key key = Key("192.0.2.7", 443);
  EXPECT_EQ(0, std::memcmp(&open.key, &key, sizeof key));
  // The copies alternate out, in, with the packet from its IP header on.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const vt_event& e = seen[i].event;
    // Events 1 and 2 belong to round 1, events 3 and 4 to round 2: event 3 is outgoing with 200
    // payload bytes, event 4 incoming with 20.
    const std::size_t n = (i + 1) / 2;
    EXPECT_EQ(e.direction, i % 2 == 1 ? VT_OUT : VT_IN) << i;
    const std::size_t payload = e.direction == VT_OUT ? 100 * n : 10 * n;
    // 40 is 20 bytes of IP header and 20 of TCP; the Ethernet header is gone. Both lengths agree
    // because the packets are copied whole.
    EXPECT_EQ(e.length, 40 + payload) << i;
    EXPECT_EQ(e.wire_length, 40 + payload) << i;
    EXPECT_EQ(seen[i].packet.size(), e.length) << i;
    // A payload of 300 bytes ends in 299 mod 256 = 43.
    EXPECT_EQ(seen[i].packet.back(), static_cast<std::uint8_t>(payload - 1)) << i;
    EXPECT_EQ(0, std::memcmp(&e.key, &key, sizeof key)) << i;
  }

  const auto stats = maps_->Stats(key);
  ASSERT_TRUE(stats.has_value());
  const std::uint64_t rounds = VT_FIRST_PACKETS + 2;
  // With six rounds the sum is 21, so 2100 bytes out and 210 in. The empty packet each way adds to
  // the packet count, hence rounds + 1, but not to the bytes.
  const std::uint64_t sum = rounds * (rounds + 1) / 2;
  EXPECT_EQ(stats->packets[VT_OUT], rounds + 1);
  EXPECT_EQ(stats->packets[VT_IN], rounds + 1);
  EXPECT_EQ(stats->bytes[VT_OUT], 100 * sum);
  EXPECT_EQ(stats->bytes[VT_IN], 10 * sum);
  EXPECT_EQ(stats->copied[VT_OUT], VT_FIRST_PACKETS);
  EXPECT_EQ(stats->copied[VT_IN], VT_FIRST_PACKETS);
  EXPECT_EQ(stats->flags, 0u);
  EXPECT_GT(stats->first_ns, 0u);
  EXPECT_GE(stats->last_ns, stats->first_ns);
  EXPECT_EQ(maps_->Losses(), (KernelLosses{0, 0, 0}));
}

TEST_F(KernelCaptureTest, SettledConnectionIsNoLongerCopied) {
  PacketSpec out;
  Run(VT_OUT, out);
  const vt_conn_key key = Key("192.0.2.7", 443);
  // Settled after one copy. The three packets that follow would still fit the first-packet limit,
  // so only settling can explain that they are not copied.
  maps_->Settle(key);
  for (int i = 0; i < 3; ++i) Run(VT_OUT, out);
  EXPECT_EQ(Kinds(Events()), (std::vector<std::uint32_t>{kOpen, kPacket}));
  const auto stats = maps_->Stats(key);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->flags, VT_FLAG_SETTLED);
  EXPECT_EQ(stats->packets[VT_OUT], 4u);
  EXPECT_EQ(stats->bytes[VT_OUT], 400u);
  EXPECT_EQ(stats->copied[VT_OUT], 1u);
  // The mark has moved into the flags.
  std::uint32_t mark = 0;
  // A nonzero result means the lookup found no entry.
  EXPECT_NE(bpf_map_lookup_elem(maps_->Object().MapFd("vt_settled"), &key, &mark), 0);

  maps_->Forget(key);
  EXPECT_FALSE(maps_->Stats(key).has_value());
}

// Every DNS answer is copied, whatever the count and settled or not; queries and answers of
// other ports follow the first-packet rule.
TEST_F(KernelCaptureTest, CopiesEveryDNSAnswer) {
  struct Case {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t direction;
    std::uint16_t remote_port;
    std::size_t copies;  // of VT_FIRST_PACKETS + 3 payload packets, settled after the first
  };
  // Seven copies exceed the first-packet limit and come after settling, so they show that answers
  // escape both rules. One copy means that settling took effect as usual; port 5353 checks that
  // only port 53 is special.
  const Case cases[] = {
      {"UDP answers", IPPROTO_UDP, VT_IN, 53, VT_FIRST_PACKETS + 3},
      {"TCP answers", IPPROTO_TCP, VT_IN, 53, VT_FIRST_PACKETS + 3},
      {"UDP queries", IPPROTO_UDP, VT_OUT, 53, 1},
      {"UDP from port 5353", IPPROTO_UDP, VT_IN, 5353, 1},
  };
  std::uint64_t cookie = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP answers and UDP queries have the same remote address, port and protocol. Without a
    // cookie of its own, the second would inherit the first one's counts and settled state.
    ++cookie;
    PacketSpec spec;
    spec.protocol = c.protocol;
    spec.src = "192.0.2.53";
    spec.dst = "10.0.0.1";
    if (c.direction == VT_IN) {
      spec.src_port = c.remote_port;
      spec.dst_port = 41000;
    } else {
      std::swap(spec.src, spec.dst);
      spec.src_port = 41000;
      spec.dst_port = c.remote_port;
    }
    for (std::size_t i = 0; i < VT_FIRST_PACKETS + 3; ++i) {
      Run(c.direction, spec, cookie);
      // Settles after the first packet, when the connection already exists.
      if (i == 0) maps_->Settle(Key("192.0.2.53", c.remote_port, c.protocol, cookie));
    }
    const std::vector<Seen> seen = Events();
    ASSERT_FALSE(seen.empty());
    // The extra one is the open event.
    EXPECT_EQ(seen.size(), 1 + c.copies);
    const auto stats = maps_->Stats(Key("192.0.2.53", c.remote_port, c.protocol, cookie));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->packets[c.direction], VT_FIRST_PACKETS + 3);
    EXPECT_EQ(stats->bytes[c.direction], (VT_FIRST_PACKETS + 3) * spec.payload);
  }
}

// Payload bytes are the packet's length less its IP and transport headers, whatever their
// options; packets without a transport header of TCP or UDP are left alone.
TEST_F(KernelCaptureTest, CountsTransportPayloadBytes) {
  struct Case {
    const char* name;
    PacketSpec spec;
    std::uint64_t bytes;  // 0: not counted at all
  };
  PacketSpec base;
  base.payload = 1000;
  // Each case changes its own copy of base, so no change leaks into the next.
  const auto with = [&](auto change) {
    PacketSpec s = base;
    change(s);
    return s;
  };
  // Offset 185 stands for 1480 bytes: such a fragment holds data from the middle of a datagram, so
  // the header BuildPacket writes there must not be read as one.
  const Case cases[] = {
      {"IPv4 TCP", base, 1000},
      {"IPv4 options", with([](PacketSpec& s) { s.ip_option_words = 3; }), 1000},
      {"TCP options", with([](PacketSpec& s) { s.tcp_option_words = 3; }), 1000},
      {"IPv4 UDP", with([](PacketSpec& s) { s.protocol = IPPROTO_UDP; }), 1000},
      {"IPv6 TCP", with([](PacketSpec& s) {
         s.ipv6 = true;
         s.src = "2001:db8::1";
         s.dst = "2001:db8::7";
       }), 1000},
      {"IPv6 hop-by-hop UDP", with([](PacketSpec& s) {
         s.ipv6 = true;
         s.hop_by_hop = true;
         s.protocol = IPPROTO_UDP;
         s.src = "2001:db8::1";
         s.dst = "2001:db8::7";
       }), 1000},
      {"a large packet", with([](PacketSpec& s) { s.payload = 3000; }), 3000},
      {"a later fragment", with([](PacketSpec& s) { s.fragment_offset = 185; }), 0},
      {"ICMP", with([](PacketSpec& s) { s.protocol = IPPROTO_ICMP; }), 0},
      {"a truncated TCP header", with([](PacketSpec& s) {
         // Without payload the cut falls into the TCP header and leaves 13 of its 20 bytes.
         s.payload = 0;
         s.cut = 7;
       }), 0},
  };
  std::uint64_t cookie = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++cookie;
    // BuildPacket gives the same bytes for the same spec, so this equals what Run sends.
    std::vector<std::uint8_t> wire = BuildPacket(c.spec);
    Run(VT_OUT, c.spec, cookie);
    const auto stats = maps_->Stats(Key(c.spec.dst, c.spec.dst_port, c.spec.protocol, cookie));
    const std::vector<Seen> seen = Events();
    if (c.bytes == 0) {
      EXPECT_FALSE(stats.has_value());
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->bytes[VT_OUT], c.bytes);
    EXPECT_EQ(stats->packets[VT_OUT], 1u);
    ASSERT_EQ(Kinds(seen), (std::vector<std::uint32_t>{kOpen, kPacket}));
    // The copy starts at the IP header, past the 14 Ethernet bytes. The large case expects all
    // 3040 bytes, so VT_PACKET_MAX must not drop below that.
    EXPECT_EQ(seen[1].packet, std::vector<std::uint8_t>(wire.begin() + 14, wire.end()));
  }
}

TEST_F(KernelCaptureTest, ReleasedSocketStartsNoConnection) {
  PacketSpec spec;
  // The first connection must exist before the socket is marked as released, since the mark is to
  // stop new connections only.
  Run(VT_OUT, spec);
  const std::uint64_t cookie = kCookie;
  const std::uint32_t one = 1;
  ASSERT_EQ(bpf_map_update_elem(maps_->Object().MapFd("vt_released"), &cookie, &one, BPF_ANY), 0);
  Run(VT_OUT, spec);  // the known connection goes on counting
  PacketSpec other = spec;
  // Same socket, another remote port: a different key, hence a new connection.
  other.dst_port = 8443;
  Run(VT_OUT, other);
  EXPECT_EQ(maps_->Stats(Key("192.0.2.7", 443))->packets[VT_OUT], 2u);
  EXPECT_FALSE(maps_->Stats(Key("192.0.2.7", 8443)).has_value());
}

TEST_F(KernelCaptureTest, CountsWhatDoesNotFit) {
  // A full connection map: the new connection is a loss, the known ones go on.
  PacketSpec spec;
  Run(VT_OUT, spec);
  const int conns = maps_->Object().MapFd("vt_conns");
  const vt_conn_stats zero{};
  // Starts at 1 because the packet above already takes one slot; the map then holds exactly
  // VT_MAX_CONNECTIONS entries. BPF_NOEXIST turns a repeated key into a failure instead of a
  // silently smaller map.
  for (std::uint64_t i = 1; i < VT_MAX_CONNECTIONS; ++i) {
    vt_conn_key filler = Key("198.51.100.1", 1, IPPROTO_UDP, 1'000'000 + i);
    ASSERT_EQ(bpf_map_update_elem(conns, &filler, &zero, BPF_NOEXIST), 0) << i;
  }
  PacketSpec other = spec;
  other.dst_port = 8443;
  Run(VT_OUT, other);
  Run(VT_OUT, spec);
  EXPECT_FALSE(maps_->Stats(Key("192.0.2.7", 8443)).has_value());
  EXPECT_EQ(maps_->Stats(Key("192.0.2.7", 443))->packets[VT_OUT], 2u);
  EXPECT_EQ(maps_->Losses(), (KernelLosses{0, 1, 0}));

  // A full ring: the copies that do not fit are losses, the counting goes on.
  for (std::uint64_t i = 1; i < VT_MAX_CONNECTIONS; ++i) {
    // The same keys as above, removed to make room: the connections below must fail on the ring,
    // not on the map.
    vt_conn_key filler = Key("198.51.100.1", 1, IPPROTO_UDP, 1'000'000 + i);
    bpf_map_delete_elem(conns, &filler);
  }
  PacketSpec big;
  big.payload = 3000;
  // Ten more than the ring holds at the largest record size. Nothing reads the ring meanwhile and
  // open events take room too, so the check below is a lower bound.
  const std::size_t copies = VT_RING_BYTES / (sizeof(vt_event) + VT_PACKET_MAX) + 10;
  // A new cookie each time makes every packet the first of its connection; on a single connection
  // the first-packet limit would end the copying long before the ring is full.
  for (std::size_t i = 0; i < copies; ++i) Run(VT_OUT, big, 5000 + i);
  const KernelLosses losses = maps_->Losses();
  EXPECT_GE(losses[VT_LOSS_RING], 10u);
  // The last connection comes when the ring is already full, yet its bytes are counted.
  EXPECT_EQ(maps_->Stats(Key("192.0.2.7", 443, IPPROTO_TCP, 5000 + copies - 1))->bytes[VT_OUT],
            3000u);
}

// A program the kernel refuses is named with the verifier's reason; its whole log goes to the
// debug lines.
TEST(KernelObjectTest, SaysWhichProgramTheKernelRefusesAndWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  std::size_t size = 0;
  const void* image = kernel_refused_test__elf_bytes(&size);
  auto object = KernelObject::Load(
      "kernel_refused_test", Bytes(static_cast<const std::uint8_t*>(image), size), DebugLog{true, lines});
  ASSERT_FALSE(object);
  // The message joins the program's name, the error text and the verifier's reason. The reason is
  // the kernel's own wording, so a kernel that words it differently fails this check.
  EXPECT_EQ(object.error().Message(),
            "load BPF program vt_refused: Permission denied: R0 invalid mem access "
            "'map_value_or_null'");
  // The stream was written to, so it must be repositioned before it can be read.
  std::rewind(lines);
  std::string text;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c = 0; (c = std::fgetc(lines)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(lines);
  EXPECT_NE(text.find("verifier log of BPF program vt_refused:\n"), std::string::npos) << text;
  // The verifier's closing "processed" line right after the reason shows that the log was kept to
  // its end and not just the line used in the message.
  EXPECT_NE(text.find("R0 invalid mem access 'map_value_or_null'\nprocessed "), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vantrel::collector
