/*
 * Exercises the path from single TCP segments to a server name: the first bytes of a connection
 * are put in order, read as a TLS ClientHello or an HTTP request, and answered with a domain and a
 * rank. The TCPReassemblyTest cases drive a TcpReassembly through Client, which turns payload
 * offsets into sequence numbers, and check the returned Evidence and what stays pending. The
 * reassembler keeps state between calls, so the order of the sends inside a test matters. The
 * remaining tests call the Host scanner and the stream buffer directly, without connections.
 */
#include "collector/tcp_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/http_host.h"
#include "collector/stream_buffer.h"
#include "names/ech.h"
#include "names/names_testing.h"
#include "names/sni.h"

namespace vantrel::collector {
namespace {

using model::Attribution;
using testing::At;
using testing::Buffer;
using testing::kACK;
using testing::kPSH;
using testing::kSYN;

constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint32_t kISN = 70000;

// One client of one connection, sending from 192.0.2.10:<port> to 192.0.2.1:443.
struct Client {
  model::IPAddress source = *model::ParseIP("192.0.2.10");
  model::IPAddress destination = *model::ParseIP("192.0.2.1");
  std::uint16_t port = 40000;
  std::uint32_t isn = kISN;

  TransportLayer Segment(std::uint32_t offset, Bytes payload,
                         std::uint8_t flags = kACK | kPSH) const {
    TransportLayer t;
    t.kind = Transport::kTCP;
    t.source_port = port;
    t.destination_port = 443;
    // A SYN uses up one sequence number, so payload byte 0 sits at isn + 1: with isn 70000, offset
    // 1448 goes out as 71449. The sum is taken in 32 bits and wraps past 0xffffffff to 0, as TCP
    // sequence numbers do.
    t.sequence = isn + 1 + offset;
    t.flags = flags;
    t.payload = payload;
    return t;
  }
  TransportLayer Syn() const {
    TransportLayer t = Segment(0, {}, kSYN);
    // Segment numbers its first byte isn + 1, but the SYN itself carries the isn, so the number is
    // set back by one.
    t.sequence = isn;
    return t;
  }
  // Sends that leave out the time all happen at second 1, so the age of a connection matters only
  // in tests that pass one.
  Evidence Send(TcpReassembly& r, const TransportLayer& t, double at = 1) const {
    return r.Observe(source, destination, t, At(at));
  }
};

// A ClientHello of 1800 bytes (the size of a current browser's) whose server_name extension
// is the last one: cut at 1448 bytes, the name lies in the second segment.
Buffer BrowserHello(const std::string& host) {
  return names::testing::ClientHelloRecordOfSize(host, 1800);
}

// An end past the buffer is cut to its size, so Part(request, cut, 9999) means everything from cut
// on. The start is not cut: it must not lie past that end, or the unsigned subtraction wraps to a
// huge length.
Bytes Part(const Buffer& b, std::size_t from, std::size_t to) {
  return Bytes(b).subspan(from, std::min(to, b.size()) - from);
}

TEST(TCPReassemblyTest, ServerNameInSecondSegment) {
  const Buffer hello = BrowserHello("Split.Example.");
  ASSERT_FALSE(names::SNIFromTLSClientHello(Part(hello, 0, 1448)));  // one segment is not enough

  struct Case {
    std::string name;
    bool syn;
    std::vector<std::pair<std::size_t, std::size_t>> segments;  // [from, to) of the hello
  };
  // In each case the segment listed last closes the last gap, which is what lets the loop below
  // expect the answer there and nowhere earlier. In the overlapping resend, bytes 900 to 1000 and
  // 1448 to 1600 are already held and only 1000 to 1448 are new. The first tiny segment is shorter
  // than the five-byte TLS record header, so the flow has to be kept before its record length is
  // known.
  const std::vector<Case> cases = {
      {"in order after a SYN", true, {{0, 1448}, {1448, 1800}}},
      {"in order, SYN not seen", false, {{0, 1448}, {1448, 1800}}},
      {"second segment first", true, {{1448, 1800}, {0, 1448}}},
      {"three segments, last two swapped", false, {{0, 600}, {1200, 1800}, {600, 1200}}},
      {"first segment sent twice", true, {{0, 1448}, {0, 1448}, {1448, 1800}}},
      {"a gap filled by an overlapping resend", true, {{0, 1000}, {1448, 1800}, {900, 1600}}},
      {"tiny segments", true, {{0, 3}, {3, 9}, {9, 1000}, {1000, 1800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With isn 0xffffff00 the hello starts at 0xffffff01, so its byte 255 has sequence number 0.
    // Code that compared raw numbers instead of distances from the start would put the later bytes
    // before the first ones.
    for (const std::uint32_t isn : {kISN, 0xffffff00u}) {  // the second wraps inside the hello
      TcpReassembly r;
      Client cl;
      cl.isn = isn;
      if (c.syn) {
        EXPECT_EQ(cl.Send(r, cl.Syn()).rank, Attribution::kNone);
      }
      std::vector<Attribution> ranks;
      Evidence last;
      for (const auto& [from, to] : c.segments) {
        last = cl.Send(r, cl.Segment(static_cast<std::uint32_t>(from), Part(hello, from, to)));
        ranks.push_back(last.rank);
      }
      // An early answer fails as much as a missing one: kNone is expected for each segment but the
      // last.
      std::vector<Attribution> want(c.segments.size(), Attribution::kNone);
      want.back() = Attribution::kDirectSni;
      EXPECT_EQ(ranks, want);
      // The host was sent as "Split.Example.", so this also checks that the name is lowercased and
      // loses its final dot.
      EXPECT_EQ(last.domain, "split.example");
      // Giving the answer has to release the connection and its bytes at once, without waiting for
      // a FIN or for Expire.
      EXPECT_EQ(r.Pending(), 0u);
      EXPECT_EQ(r.BufferedBytes(), 0u);
    }
  }
}

// A keep-alive probe (one byte, or none, at the number before the next one to send) is no first
// flight, whatever its byte: the ClientHello or request after it is read from its own start,
// whether or not the capture saw the SYN.
TEST(TCPReassemblyTest, KeepAliveProbesAreNoFirstFlight) {
  const Buffer hello = names::testing::ClientHelloRecordOfSize("after.probe.example", 300);
  const Buffer get = testing::Text("GET / HTTP/1.1\r\nHost: after.probe.example\r\n\r\n");
  for (const bool syn : {true, false}) {
    for (const Buffer& first : {hello, get}) {
      // The last two probe bytes are the traps: 0x16 is also the first byte of a TLS handshake
      // record and 'G' that of the GET request, so a probe taken for stream data would look like a
      // real beginning.
      for (const Buffer& probe : {Buffer{}, Buffer{0x00}, Buffer{0x16}, Buffer{'G'}}) {
        SCOPED_TRACE(std::string(syn ? "after a SYN, " : "SYN not seen, ") +
                     (first == hello ? "ClientHello" : "request") + " after a probe of " +
                     std::to_string(probe.size()) + " byte(s) " +
                     (probe.empty() ? "" : std::to_string(probe[0])));
        TcpReassembly r;
        Client cl;
        if (syn) cl.Send(r, cl.Syn());
        TransportLayer keep_alive = cl.Segment(0, probe, kACK);
        // Moves the probe from isn + 1 back to isn, one before the first payload byte. Without a
        // SYN seen, taking this number as the start of the stream would shift the real first
        // flight by one byte.
        --keep_alive.sequence;
        EXPECT_EQ(cl.Send(r, keep_alive).rank, Attribution::kNone);
        EXPECT_EQ(cl.Send(r, keep_alive).rank, Attribution::kNone);  // probed again
        const Evidence e = cl.Send(r, cl.Segment(0, first));
        EXPECT_EQ(e.domain, "after.probe.example");
        // The rank depends on which of the two payloads was sent, so the test only asks that there
        // is one.
        EXPECT_NE(e.rank, Attribution::kNone);
        EXPECT_EQ(r.Pending(), 0u);
      }
    }
  }
}

TEST(TCPReassemblyTest, HandshakeAcrossRecordsAndWholeHellos) {
  // The same ClientHello cut into two handshake records, each in its own segment.
  const Buffer message = names::testing::ClientHello(
      names::testing::Concat({names::testing::Extension(21, Buffer(1500, 0)),
                              names::testing::ServerNameExtension({{0, "records.example"}})}));
  const Buffer first = names::testing::Record(22, Part(message, 0, 1000), 0x0303);
  const Buffer second = names::testing::Record(22, Part(message, 1000, message.size()), 0x0303);
  TcpReassembly r;
  Client cl;
  EXPECT_EQ(cl.Send(r, cl.Syn()).rank, Attribution::kNone);
  EXPECT_EQ(cl.Send(r, cl.Segment(0, first)).rank, Attribution::kNone);
  // Offsets count the bytes of the TCP stream, record headers included, so the second record
  // starts at first.size() and not at 1000.
  const Evidence e = cl.Send(r, cl.Segment(static_cast<std::uint32_t>(first.size()), second));
  EXPECT_EQ(e.domain, "records.example");
  EXPECT_EQ(e.rank, Attribution::kDirectSni);

  // A whole ClientHello in one segment is answered at once, with or without a SYN before.
  const Buffer small = names::testing::ClientHelloRecordOfSize("one.example", 500);
  // Uses the same addresses, port and offset as the connection just answered. It only works if
  // that answer left nothing behind that would make these bytes look like an old resend.
  EXPECT_EQ(cl.Send(r, cl.Segment(0, small)).domain, "one.example");
  Client other;
  other.port = 40001;
  other.Send(r, other.Syn());
  EXPECT_EQ(other.Send(r, other.Segment(0, small)).domain, "one.example");
  EXPECT_EQ(r.Pending(), 0u);
}

// A server name found before the ClientHello is whole waits for the rest, which may hold an ECH
// offer; a connection that ends first still gives the name.
TEST(TCPReassemblyTest, ServerNameWaitsForTheEchOffer) {
  const Buffer hello = names::testing::ClientHelloRecordWith(
      "public.example", names::testing::EchOuterExtension(7, 1, 1, 1400));
  const std::size_t cut = 400;  // after server_name, inside the ECH extension
  // Proves that the name can already be read at the cut, so the kNone expected below means that
  // the reassembler is waiting, not that it found nothing.
  ASSERT_TRUE(names::SNIFromTLSClientHello(Part(hello, 0, cut)));
  {
    TcpReassembly r;
    Client cl;
    cl.Send(r, cl.Syn());
    EXPECT_EQ(cl.Send(r, cl.Segment(0, Part(hello, 0, cut))).rank, Attribution::kNone);
    const Evidence e = cl.Send(r, cl.Segment(cut, Part(hello, cut, hello.size())));
    EXPECT_EQ(e.domain, "public.example");
    EXPECT_EQ(e.rank, Attribution::kDirectSni);
    EXPECT_EQ(e.ech_offer, (names::EchOffer{7, {1, 1}}));
    EXPECT_EQ(r.Pending(), 0u);
  }
  {
    TcpReassembly r;
    Client cl;
    cl.Send(r, cl.Syn());
    EXPECT_EQ(cl.Send(r, cl.Segment(0, Part(hello, 0, cut))).rank, Attribution::kNone);
    // The FIN segment brings 100 more bytes, but the hello is still not whole. The name held back
    // until now is given, without an ECH offer because that extension was never completely
    // received.
    const Evidence e = cl.Send(r, cl.Segment(cut, Part(hello, cut, cut + 100), kACK | kFIN));
    EXPECT_EQ(e.domain, "public.example");
    EXPECT_FALSE(e.ech_offer);
    EXPECT_EQ(r.Pending(), 0u);
  }
  {
    TcpReassembly r;
    Client cl;
    cl.Send(r, cl.Syn());
    EXPECT_EQ(cl.Send(r, cl.Segment(0, Part(hello, 0, cut))).rank, Attribution::kNone);
    // A FIN without payload must release the held name too, although it adds nothing to the
    // stream.
    EXPECT_EQ(cl.Send(r, cl.Segment(static_cast<std::uint32_t>(cut), {}, kACK | kFIN)).domain,
              "public.example");
    EXPECT_EQ(r.Pending(), 0u);
  }
  // Without a SYN seen, a first segment cut the same way waits as well.
  TcpReassembly r;
  Client cl;
  EXPECT_EQ(cl.Send(r, cl.Segment(0, Part(hello, 0, cut))).rank, Attribution::kNone);
  EXPECT_TRUE(cl.Send(r, cl.Segment(cut, Part(hello, cut, hello.size()))).ech_offer);
}

TEST(TCPReassemblyTest, ConnectionsThatNameNothingAreForgotten) {
  // The 1700 bytes of filler push this hello past one segment of 1448 bytes, so "no name" can only
  // be concluded when the second one arrives.
  const Buffer no_name = names::testing::Record(
      22, names::testing::ClientHello(names::testing::Extension(21, Buffer(1700, 0))));
  // The handshake header announces 0x26, that is 38, bytes, but only two follow. The type byte 2
  // must be enough to drop the flow; waiting for the rest of the message would keep it pending.
  const Buffer server_hello = names::testing::Record(22, names::testing::FromHex("020000260303"));
  const Buffer ssh = testing::Text("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    std::string name;
    std::vector<Buffer> segments;  // sent back to back after a SYN
  };
  // These flows must be dropped as soon as it is clear that no name can come, without a FIN or a
  // timeout. In the last case the handshake record holds only three bytes of a message, and the
  // record after it has type 0x15, an alert, so the message can't be continued.
  const std::vector<Case> cases = {
      {"not TLS nor HTTP", {ssh}},
      {"a ClientHello without server_name, complete",
       {Buffer(no_name.begin(), no_name.begin() + 1448),
        Buffer(no_name.begin() + 1448, no_name.end())}},
      {"a ServerHello", {server_hello}},
      {"alert after a handshake fragment",
       {names::testing::Concat({names::testing::Record(22, names::testing::FromHex("010001")),
                                names::testing::FromHex("1503030002")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpReassembly r;
    Client cl;
    cl.Send(r, cl.Syn());
    std::uint32_t offset = 0;
    for (const Buffer& s : c.segments) {
      EXPECT_EQ(cl.Send(r, cl.Segment(offset, s)).rank, Attribution::kNone);
      offset += static_cast<std::uint32_t>(s.size());
    }
    EXPECT_EQ(r.Pending(), 0u);
  }

  // A FIN or RST ends a pending connection; so does its age.
  const Buffer hello = BrowserHello("gone.example");
  TcpReassembly r;
  Client cl;
  cl.Send(r, cl.Segment(0, Part(hello, 0, 1448)));
  EXPECT_EQ(r.Pending(), 1u);
  cl.Send(r, cl.Segment(1448, {}, kACK | kFIN));
  EXPECT_EQ(r.Pending(), 0u);
  // The first half was discarded with the FIN, so the second half alone is the middle of an
  // unknown stream and names nothing.
  EXPECT_EQ(cl.Send(r, cl.Segment(1448, Part(hello, 1448, 1800))).rank, Attribution::kNone);

  // The two halves arrive 5.5 seconds apart. The late segment must not complete the hello, even
  // though Expire was not called in between.
  cl.Send(r, cl.Segment(0, Part(hello, 0, 1448)), 1);
  EXPECT_EQ(cl.Send(r, cl.Segment(1448, Part(hello, 1448, 1800)), 6.5).rank,
            Attribution::kNone);  // too late
  cl.Send(r, cl.Segment(0, Part(hello, 0, 1448)), 10);
  // The age limit is exclusive: data from second 10 is still held at 15, exactly 5 seconds later,
  // and gone at 15.01.
  r.Expire(At(15));
  EXPECT_EQ(r.Pending(), 1u);
  r.Expire(At(15.01));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(TCPReassemblyTest, FloodStaysWithinTheCaps) {
  ReassemblyLimits limits;
  limits.max_connections = 100;
  limits.max_bytes = 64 * 1024;
  TcpReassembly r(limits);
  const Buffer hello = BrowserHello("flood.example");

  // Many more opened connections than the cap: the oldest go first.
  std::vector<Client> clients(1000);
  // The clients share both addresses, so the port alone tells the connections apart. They all send
  // at the same time, which leaves the cap, not age, as the reason for dropping any.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].port = static_cast<std::uint16_t>(10000 + i);
    clients[i].Send(r, clients[i].Syn());
    ASSERT_LE(r.Pending(), 100u);
  }
  EXPECT_EQ(r.Pending(), 100u);
  // Each of the last 100 sends a first segment of 1448 bytes: the byte budget holds 45 of them.
  for (std::size_t i = 900; i < 1000; ++i) {
    clients[i].Send(r, clients[i].Segment(0, Part(hello, 0, 1448)));
    ASSERT_LE(r.BufferedBytes(), limits.max_bytes);
  }
  EXPECT_LE(r.Pending(), 100u);
  // The newest connection still completes; the oldest of the flood was dropped.
  EXPECT_EQ(clients[999].Send(r, clients[999].Segment(1448, Part(hello, 1448, 1800))).domain,
            "flood.example");
  // The second half of the hello finds no first half, because that was dropped to make room for
  // later clients.
  EXPECT_EQ(clients[900].Send(r, clients[900].Segment(1448, Part(hello, 1448, 1800))).rank,
            Attribution::kNone);

  // One connection holds at most 16 KiB: a ClientHello that never completes is given up there.
  TcpReassembly one;
  Client big;
  const Buffer huge = names::testing::ClientHelloRecordOfSize("huge.example", 40000);
  std::size_t sent = 0;
  // Pending is 0 before the first send as well, so the test for having been given up stands after
  // the send, at the end of the body.
  while (sent < huge.size() && one.Pending() <= 1) {
    big.Send(one, big.Segment(static_cast<std::uint32_t>(sent), Part(huge, sent, sent + 1400)));
    ASSERT_LE(one.BufferedBytes(), kMaxFirstFlight);
    sent += 1400;
    if (one.Pending() == 0) break;
  }
  EXPECT_EQ(one.Pending(), 0u);
  // With 16 KiB, 16384 bytes, eleven pieces of 1400 make 15400 and still fit, while the twelfth
  // reaches 16800. The bound of 17784 allows that twelfth piece but not a thirteenth.
  EXPECT_LE(sent, kMaxFirstFlight + 1400);
}

TEST(TCPReassemblyTest, HTTPHostAcrossSegments) {
  const Buffer request = testing::Text(
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
      "Host: Plain.Example:8080\r\n\r\n");
  TcpReassembly r;
  Client cl;
  // The request is sent twice on one connection and answered both times; the first call checks the
  // domain, lowercased and without its port, the second the rank.
  EXPECT_EQ(cl.Send(r, cl.Segment(0, request)).domain, "plain.example");
  EXPECT_EQ(cl.Send(r, cl.Segment(0, request)).rank, Attribution::kDirectHttpHost);

  // Cut inside the Host line: the name comes with the second segment.
  for (const std::size_t cut : {3ul, 20ul, request.size() - 12}) {
    SCOPED_TRACE(cut);
    Client c;
    c.Send(r, c.Syn());
    EXPECT_EQ(c.Send(r, c.Segment(0, Part(request, 0, cut))).rank, Attribution::kNone);
    const Evidence e =
        c.Send(r, c.Segment(static_cast<std::uint32_t>(cut), Part(request, cut, 9999)));
    EXPECT_EQ(e.domain, "plain.example");
    EXPECT_EQ(e.rank, Attribution::kDirectHttpHost);
  }
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(HTTPHostTest, Requests) {
  struct Case {
    std::string head;
    HostScan status;
    std::string host;
  };
  // kIncomplete means that more bytes could still bring a Host line; kNone is final, because the
  // header has ended or something in it is malformed. A found host needs its own line end but not
  // the blank line after the header, and it wins over a host in the request target. Final dot and
  // port are removed before the length is judged: 245 letters plus ".example" make 253 characters,
  // the longest name DNS allows.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", HostScan::kFound, "example.com"},
      {"POST /x HTTP/1.0\r\nhOsT:WWW.Example.COM.:80\r\n", HostScan::kFound, "www.example.com"},
      {"GET / HTTP/1.1\nHost: \t lf.example \t\n\n", HostScan::kFound, "lf.example"},
      {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", HostScan::kFound,
       "a.example"},
      {"GET http://proxy.example/ HTTP/1.1\r\nAccept: */*\r\nHost: b.example\r\n", HostScan::kFound,
       "b.example"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", HostScan::kIncomplete, ""},
      {"GET / HTTP/1.1\r\nHost: example.co", HostScan::kIncomplete, ""},
      {"GET /very/long/pa", HostScan::kIncomplete, ""},
      {"DELE", HostScan::kIncomplete, ""},
      {"GET / HTTP/1.1\r\n\r\nHost: late.example\r\n", HostScan::kNone, ""},
      {"GET / HTTP/2.0\r\nHost: example.com\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1 \r\nHost: example.com\r\n", HostScan::kNone, ""},
      {"GET  / HTTP/1.1\r\nHost: example.com\r\n", HostScan::kNone, ""},
      {"get / HTTP/1.1\r\nHost: example.com\r\n", HostScan::kNone, ""},
      {"BREW / HTTP/1.1\r\nHost: example.com\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: a b.example\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: evil\x1b[2J.example\r\n", HostScan::kNone, ""},
      // Longer than any DNS name: no name at all, the flow stays ip-only.
      {"GET / HTTP/1.1\r\nHost: " + std::string(250, 'a') + ".example\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: " + std::string(245, 'a') + ".example.:80\r\n", HostScan::kFound,
       std::string(245, 'a') + ".example"},
      {"GET / HTTP/1.1\r\nHost: user@a.example\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: a.example:80x\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nHost:\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\n Host: folded.example\r\n", HostScan::kNone, ""},
      {"GET / HTTP/1.1\r\nX Y: 1\r\nHost: a.example\r\n", HostScan::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HTTPHost got = HostFromHTTPRequest(testing::Text(c.head));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.host, c.host);
  }
  EXPECT_TRUE(LooksLikeHttpRequest(testing::Text("OPTIONS * HTTP/1.1")));
  // The beginning of a method counts, since a segment may end inside it, but empty input does not.
  // HostFromHTTPRequest differs there: for zero bytes it reports kIncomplete, as the prefix test
  // below shows.
  EXPECT_TRUE(LooksLikeHttpRequest(testing::Text("PA")));
  EXPECT_FALSE(LooksLikeHttpRequest(testing::Text("HTTP/1.1 200 OK")));
  EXPECT_FALSE(LooksLikeHttpRequest(Bytes{}));
}

TEST(HTTPHostTest, EveryPrefixWaitsUntilTheHostLineIsWhole) {
  const Buffer request =
      testing::Text("PUT /upload HTTP/1.1\r\nContent-Length: 3\r\nHost: prefix.example\r\n\r\nabc");
  const std::string text(request.begin(), request.end());
  // "example\r\n" is 9 bytes long, so host_end is 63, just past the line feed. With 62 bytes the
  // carriage return is there but the line feed is not, and the scan must still wait.
  const std::size_t host_end = text.find("example\r\n") + 9;
  for (std::size_t n = 0; n <= request.size(); ++n) {
    SCOPED_TRACE(n);
    const HTTPHost got = HostFromHTTPRequest(Bytes(request).first(n));
    EXPECT_EQ(got.status, n < host_end ? HostScan::kIncomplete : HostScan::kFound);
  }
}

TEST(StreamBufferTest, PiecesInAnyOrder) {
  const Buffer data = testing::Text("0123456789abcdef");
  // Add returns true only when the prefix that starts at offset 0 grows. The pieces at 4 and 10
  // therefore give false at first and show up in Prefix once the bytes before them arrive.
  StreamBuffer b(12);
  EXPECT_FALSE(b.Add(4, Part(data, 4, 8)));
  EXPECT_FALSE(b.Add(10, Part(data, 10, 16)));  // cut at the capacity
  EXPECT_TRUE(b.Add(0, Part(data, 0, 2)));
  EXPECT_EQ(std::string(b.Prefix().begin(), b.Prefix().end()), "01");
  EXPECT_FALSE(b.Add(0, testing::Text("XY")));  // settled bytes keep their value
  // Bytes 1 to 5 overlap the settled "01" and touch the waiting piece at 4 to 8, so the prefix
  // jumps from 2 to 8 bytes in one call.
  EXPECT_TRUE(b.Add(1, Part(data, 1, 5)));
  EXPECT_EQ(std::string(b.Prefix().begin(), b.Prefix().end()), "01234567");
  EXPECT_FALSE(b.Full());
  EXPECT_TRUE(b.Add(8, Part(data, 8, 10)));
  EXPECT_EQ(std::string(b.Prefix().begin(), b.Prefix().end()), "0123456789ab");
  EXPECT_TRUE(b.Full());
  // An offset far beyond the capacity must be turned away without growing the storage to reach it.
  EXPECT_FALSE(b.Add(std::uint64_t{1} << 62, data));
  EXPECT_EQ(b.Allocated(), 12u);

  // Separate ranges past the limit are refused; the start still joins.
  StreamBuffer many(1000);
  // One byte at each of 10, 13, 16 and so on leaves gaps of two, so no two pieces can merge and
  // the number of ranges is what runs out.
  for (std::size_t i = 0; i < kMaxStreamRanges + 5; ++i) many.Add(10 + 3 * i, Part(data, 0, 1));
  // Bytes 0 to 10 cover the piece held at 10 and stop short of the next one at 13, hence a prefix
  // of 11.
  EXPECT_TRUE(many.Add(0, Buffer(11, 'x')));
  EXPECT_EQ(many.Prefix().size(), 11u);
}

}  // namespace
}  // namespace vantrel::collector
