// First flights over several packets, replayed through the whole packet loop: each flow ends
// with the name and label it would have had from one packet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/stop.h"
#include "collector/collector_testing.h"
#include "collector/savefile.h"
#include "names/names_testing.h"
#include "names/quic.h"

namespace vantrel::collector {
namespace {

using testing::At;
using testing::Buffer;

constexpr std::uint8_t kTCPProto = 6;
constexpr std::uint8_t kUDPProto = 17;

TEST(ReassemblyReplayTest, SplitFirstFlightsNameTheirFlows) {
  // mkstemp writes the generated suffix over the X's in place, so the template has to be a
  // writable array, not a pointer to a literal.
  char name[] = "/tmp/vantrel-reassembly-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = name;

  const Buffer hello = names::testing::ClientHelloRecordOfSize("tls.split.example", 1800);
  // The first 30 bytes end between the CR and LF of the User-Agent line (16 bytes of request line,
  // then 14 of 15), so the Host header lies wholly in the second segment.
  const Buffer request =
      testing::Text("GET / HTTP/1.1\r\nUser-Agent: t\r\nHost: web.example:8080\r\n\r\n");
  // The 1300-byte extension comes before the server name, which puts the name past offset 1000,
  // where the second Initial takes over.
  const Buffer quic_hello = names::testing::ClientHello(
      names::testing::Concat({names::testing::Extension(51, Buffer(1300, 1)),
                              names::testing::ServerNameExtension({{0, "quic.split.example"}})}));
  const Buffer dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  names::testing::InitialSpec first;
  first.dcid = dcid;
  first.packet_number = 0;
  // Copying keeps the connection ID, so both Initials belong to one connection; only the packet
  // number differs.
  names::testing::InitialSpec second = first;
  second.packet_number = 1;
  const Bytes q(quic_hello);
  const Buffer ping = {0x01};
  // Bytes 600 to 999 precede bytes 0 to 599, so the frames have to be placed by offset, not by
  // arrival.
  const Buffer initial1 = names::testing::SealInitial(
      first, names::testing::Concat({names::testing::CryptoFrame(600, q.subspan(600, 400)), ping,
                                     names::testing::CryptoFrame(0, q.first(600))}));
  const Buffer initial2 =
      names::testing::SealInitial(second, names::testing::CryptoFrame(1000, q.subspan(1000)));

  {
    testing::CaptureFileWriter w(path, kLinkRawFile);
    const auto tcp = [&](const char* dst, std::uint16_t dport, Bytes payload, std::uint8_t flags,
                         std::uint32_t seq) {
      return testing::IP("192.0.2.10", dst, kTCPProto,
                         testing::TCP(41000, dport, payload, flags, seq));
    };
    const Bytes h(hello);
    // The SYN uses up sequence number 500, so the stream's first byte is 501.
    w.Add(At(1), tcp("198.51.100.1", 443, {}, testing::kSYN, 500));
    // The tail, at 501 + 1448 = 1949, arrives before the head and must wait for it.
    w.Add(At(1.1), tcp("198.51.100.1", 443, h.subspan(1448), testing::kACK, 501 + 1448));
    w.Add(At(1.2), tcp("198.51.100.1", 443, h.first(1448), testing::kACK, 501));
    const Bytes r(request);
    // This flow has no SYN; its start is known only from the first data segment. The second
    // follows at 9000 + 30.
    w.Add(At(2), tcp("198.51.100.2", 8080, r.first(30), testing::kACK, 9000));
    w.Add(At(2.1), tcp("198.51.100.2", 8080, r.subspan(30), testing::kACK, 9030));
    w.Add(At(3), testing::IP("2001:db8::10", "2001:db8::1", kUDPProto,
                             testing::UDP(50000, 443, initial1)));
    w.Add(At(3.1), testing::IP("2001:db8::10", "2001:db8::1", kUDPProto,
                               testing::UDP(50000, 443, initial2)));
    w.Close();
  }

  EngineOptions options;
  options.debug.on = false;
  SavefileCapturer capturer(path, options);
  testing::RecordingSink sink;
  StopCondition stop;
  ASSERT_TRUE(capturer.Run(stop, sink));
  std::remove(path.c_str());

  // Keyed by remote address alone, which suffices because each flow has its own destination.
  std::map<std::string, std::pair<std::string, std::string>> got;  // address -> (domain, label)
  for (const model::Flow& f : sink.flows) {
    got[f.remote_ip.ToString()] = {f.domain, std::string(model::AttributionLabel(f.attribution))};
  }
  // The port in "web.example:8080" is not part of the expected domain.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"198.51.100.1", {"tls.split.example", "direct_sni"}},
      {"198.51.100.2", {"web.example", "direct_http_host"}},
      {"2001:db8::1", {"quic.split.example", "direct_sni"}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vantrel::collector
