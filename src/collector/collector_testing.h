// Builders of capture data for the tests, fuzz seeds and benchmarks of the collector: frames,
// PKTAP records, DNS responses and pcap / pcapng files. Not part of the program.
#ifndef VANTREL_COLLECTOR_TESTING_H_
#define VANTREL_COLLECTOR_TESTING_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "collector/capture_engine.h"
#include "collector/capturer.h"
#include "model/model.h"

namespace vantrel::collector::testing {

using Buffer = std::vector<std::uint8_t>;

Buffer Concat(std::initializer_list<Bytes> parts);
Buffer Text(std::string_view s);

// An address given as text ("192.0.2.1", "2001:db8::1"): 4 or 16 bytes.
Buffer Addr(std::string_view ip);

inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kACK = 0x10;
inline constexpr std::uint8_t kPSH = 0x08;

Buffer TCP(std::uint16_t sport, std::uint16_t dport, Bytes payload,
           std::uint8_t flags = kACK | kPSH, std::uint32_t sequence = 1000);
Buffer UDP(std::uint16_t sport, std::uint16_t dport, Bytes payload);
// An IPv4 or IPv6 packet (chosen by the address size) around a transport segment.
Buffer IP(std::string_view src, std::string_view dst, std::uint8_t protocol, Bytes segment);
Buffer Ethernet(Bytes ip_packet);  // type from the IP version
Buffer LinuxSLL(std::uint16_t packet_type, Bytes ip_packet, std::uint16_t hatype = 1);
Buffer LinuxSLL2(std::uint8_t packet_type, Bytes ip_packet, std::uint16_t hatype = 1);

// Frames of the rarer links and encapsulations, each around one IP packet.
bool IsIPv6(Bytes ip_packet);
// Ethernet with `vlan_tags` 802.1Q tags (the outer one 802.1ad when there are two or more).
Buffer EthernetVLAN(Bytes ip_packet, int vlan_tags);
Buffer PPPoESession(Bytes ip_packet);  // PPPoE session header and PPP protocol, no Ethernet
Buffer EthernetPPPoE(Bytes ip_packet);
Buffer EthernetMPLS(Bytes ip_packet, int labels);
// PPP with the HDLC-like address and control bytes or without, with a one-byte (compressed)
// protocol field or a two-byte one.
Buffer PPP(Bytes ip_packet, bool hdlc_framing, bool compressed_protocol = false);
Buffer CiscoHDLC(Bytes ip_packet);
// An NFLOG record (TLVs in this host's byte order): a packet header TLV with `hook` (1 input,
// 3 output, 0 none), a prefix TLV, then the payload.
Buffer NFLOG(Bytes ip_packet, std::uint8_t hook);

struct PktapSpec {
  std::int32_t pid = 0;
  std::string comm = {};        // written into the 17-byte field, NUL-padded
  std::uint32_t flags = 0x2;    // leaving
  std::uint32_t link_type = 1;  // Ethernet
  std::uint32_t header_length = 156;
};
Buffer Pktap(const PktapSpec& spec, Bytes frame);

struct DNSAnswerSpec {
  std::string name = {};  // empty: a pointer to the question name
  std::uint16_t type = 1;
  std::uint32_t ttl = 300;
  Buffer data;
};
// A DNS response (QR set) with one question (none when `qname` is empty) and the answers.
Buffer DNSResponse(std::string_view qname, const std::vector<DNSAnswerSpec>& answers,
                   bool response = true);
Buffer DNSName(std::string_view name);  // uncompressed wire form
// The data of an SVCB or HTTPS record: priority, target ("" for the root) and the parameters
// (key, value) in the order given.
Buffer ServiceBindingData(std::uint16_t priority, std::string_view target,
                          const std::vector<std::pair<std::uint16_t, Buffer>>& params);

// Writes a pcap file (nanosecond time stamps) or a pcapng file, record by record.
class CaptureFileWriter {
 public:
  enum class Format { kPcap, kPcapNG };
  CaptureFileWriter(const std::string& path, std::uint32_t link_type,
                    Format format = Format::kPcap);
  ~CaptureFileWriter();
  CaptureFileWriter(const CaptureFileWriter&) = delete;
  CaptureFileWriter& operator=(const CaptureFileWriter&) = delete;

  // `wireLength` 0 means the record's own length.
  void Add(model::TimePoint ts, Bytes record, std::uint32_t wire_length = 0);
  void Close();

 private:
  std::FILE* file_ = nullptr;
  Format format_;
};

// The blocks of a pcapng file in either byte order, each framed (type, total length, body
// padded to four bytes, total length again).
class PcapngBlocks {
 public:
  explicit PcapngBlocks(bool big_endian = false) : big_endian_(big_endian) {}
  // A section header of version `major`.0.
  PcapngBlocks& Section(std::uint16_t major = 1);
  // An interface description; `tsresol` is the if_tsresol byte (none: microseconds), and
  // `offset_seconds` an if_tsoffset when not 0.
  PcapngBlocks& Interface(std::uint16_t link_type, std::uint32_t snapshot_length, int tsresol = -1,
                          std::int64_t offset_seconds = 0);
  // An enhanced packet block of time `units` (in its interface's resolution); `wire_length`
  // 0 means the data's own length.
  PcapngBlocks& Packet(std::uint32_t interface, std::uint64_t units, Bytes data,
                       std::uint32_t wire_length = 0);
  PcapngBlocks& Simple(Bytes data, std::uint32_t wire_length = 0);  // a simple packet block
  PcapngBlocks& Block(std::uint32_t type, Bytes body);              // any block
  void Put32(Buffer& b, std::uint32_t v) const;
  void Put16(Buffer& b, std::uint16_t v) const;

  Buffer bytes;

 private:
  bool big_endian_;
};

// A PKTAP recording (link type 258) of one process, "browser" (pid 300) at 192.0.2.10, that
// asks DNS and then connects with Encrypted Client Hello and with GREASE ECH:
//   0.5 s  HTTPS answer for real.example: ECH configuration 7 (HKDF-SHA256, AES-128-GCM) of
//          the public name public.example; A answer real.example 198.51.100.20
//   0.6 s  HTTPS answer for hinted.example: the same configuration, ipv4hint 198.51.100.30
//   0.7 s  A answers: grease.example 198.51.100.21, public.example 198.51.100.22
//   1.0 s  TCP ClientHello to 198.51.100.20:443, server_name public.example, ECH config 7
//   1.1 s  TCP ClientHello to 198.51.100.21:443, server_name grease.example, GREASE ECH
//   1.2 s  TCP ClientHello to 198.51.100.22:443, server_name public.example, GREASE ECH
//          (config id 0x99, published by nobody)
//   1.3 s  QUIC Initial to 198.51.100.30:443, server_name public.example, ECH config 7
// The ClientHellos over TCP span two segments, the ECH extension in the second.
struct TimedRecord {
  double at;  // seconds after At(0)
  Buffer bytes;
};
std::vector<TimedRecord> EchRecording();

// A time `seconds` after a fixed instant (2024-05-01T09:30:00Z).
model::TimePoint At(double seconds);

// A Source over records held in memory, handed out in order as a file's are (never waiting,
// not live), each at At(record.at). For engine tests that need no capture file.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<TimedRecord> records) : records_(std::move(records)) {}
  ReadResult Next(std::chrono::milliseconds wait, const StopCondition& stop,
                  RawRecord& record) override;
  bool Live() const override { return false; }
  std::string Device() const override { return "memory"; }
  std::string LinkTypeName() const override { return "PKTAP"; }

 private:
  std::vector<TimedRecord> records_;
  std::size_t next_ = 0;
};

// A Capturer over PKTAP records held in memory: the packet loop with the PKTAP parser, as the
// replay of a file of those records runs it. Each Run replays all the records again.
class MemoryCapturer final : public Capturer {
 public:
  explicit MemoryCapturer(std::vector<TimedRecord> records, EngineOptions options = {})
      : records_(std::move(records)), options_(std::move(options)) {}
  Status Run(StopCondition& stop, Sink& sink) override;

 private:
  std::vector<TimedRecord> records_;
  EngineOptions options_;
};

// Keeps everything a capture run delivers.
class RecordingSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer& answer) override { answers.push_back(answer); }
  void OnFlow(const model::Flow& flow) override { flows.push_back(flow); }
  std::vector<model::DNSAnswer> answers;
  std::vector<model::Flow> flows;
};

}  // namespace vantrel::collector::testing

#endif  // VANTREL_COLLECTOR_TESTING_H_
