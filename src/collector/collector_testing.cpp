/*
 * Builds network packets, link-layer frames and capture files byte by byte, and replays records
 * from memory through the capture loop. Builders nest from the inside out: a payload goes into TCP
 * or UDP, that into IP, and that into a link-layer frame, each returning a new buffer. Most header
 * fields are big-endian; Pktap and CaptureFileWriter write little-endian, NFLOG attributes use the
 * host's order, and PcapngBlocks uses the order it was set up with. The finished bytes go to a
 * file writer or, as timed records, to MemorySource.
 */
#include "collector/collector_testing.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "collector/record.h"
#include "model/ip.h"
#include "names/names_testing.h"

namespace vantrel::collector::testing {
namespace {

// Keeps only the low 8 bits, which lets the wider writers pass shifted values without masking.
void Put8(Buffer& b, std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
void Put16(Buffer& b, std::uint32_t v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
void Put32(Buffer& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
void Put16le(Buffer& b, std::uint32_t v) {
  Put8(b, v);
  Put8(b, v >> 8);
}
void Put32le(Buffer& b, std::uint32_t v) {
  Put16le(b, v);
  Put16le(b, v >> 16);
}
void Append(Buffer& b, Bytes data) { b.insert(b.end(), data.begin(), data.end()); }
// The version nibble of the first byte picks the protocol; an empty packet counts as IPv4.
void PutPPPProtocol(Buffer& b, Bytes ip_packet) {
  Put16(b, !ip_packet.empty() && (ip_packet[0] >> 4) == 6 ? 0x0057 : 0x0021);
}

// The Internet checksum: 16-bit big-endian words are summed, carries are folded back in, and the
// result is inverted. A sum of 0x1fffe folds to 0xffff and gives 0.
std::uint16_t Checksum(Bytes data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (data.size() % 2 == 1) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Buffer Concat(std::initializer_list<Bytes> parts) {
  Buffer out;
  for (const Bytes part : parts) Append(out, part);
  return out;
}

Buffer Text(std::string_view s) { return Buffer(s.begin(), s.end()); }

Buffer Addr(std::string_view ip) {
  const auto parsed = model::ParseIP(ip);
  if (!parsed) throw std::invalid_argument("bad address in test");
  // The IPv4 address is the last 4 of the 16 stored bytes.
  if (parsed->HasIPv4Form() && ip.find(':') == std::string_view::npos) {
    return Buffer(parsed->bytes.begin() + 12, parsed->bytes.end());
  }
  return Buffer(parsed->bytes.begin(), parsed->bytes.end());
}

Buffer TCP(std::uint16_t sport, std::uint16_t dport, Bytes payload, std::uint8_t flags,
           std::uint32_t sequence) {
  Buffer b;
  Put16(b, sport);
  Put16(b, dport);
  Put32(b, sequence);
  Put32(b, 1);  // acknowledgement
  // Header length in 4-byte words, in the high nibble: 5 words are 20 bytes, so there are no
  // options.
  Put8(b, 5 << 4);
  Put8(b, flags);
  Put16(b, 65535);  // window
  Put16(b, 0);      // checksum (not checked by anyone here)
  Put16(b, 0);      // urgent
  Append(b, payload);
  return b;
}

Buffer UDP(std::uint16_t sport, std::uint16_t dport, Bytes payload) {
  Buffer b;
  Put16(b, sport);
  Put16(b, dport);
  // The length counts the 8-byte header too: a 10-byte payload gives 18.
  Put16(b, static_cast<std::uint32_t>(8 + payload.size()));
  // A zero checksum means none was computed, which IPv4 allows.
  Put16(b, 0);
  Append(b, payload);
  return b;
}

// The form of `src` alone picks the IP version, so `dst` must be of the same family or the header
// comes out the wrong size.
Buffer IP(std::string_view src, std::string_view dst, std::uint8_t protocol, Bytes segment) {
  const Buffer s = Addr(src);
  const Buffer d = Addr(dst);
  Buffer b;
  if (s.size() == 4) {
    Put8(b, 0x45);
    Put8(b, 0);
    // IPv4 counts its own 20-byte header in the length; the IPv6 branch below counts the segment
    // only.
    Put16(b, static_cast<std::uint32_t>(20 + segment.size()));
    Put16(b, 0);       // identification
    Put16(b, 0x4000);  // don't fragment
    Put8(b, 64);
    Put8(b, protocol);
    Put16(b, 0);
    Append(b, s);
    Append(b, d);
    // Summed while the checksum field is still zero, as the algorithm requires, then patched into
    // bytes 10 and 11.
    const std::uint16_t sum = Checksum(Bytes(b.data(), 20));
    b[10] = static_cast<std::uint8_t>(sum >> 8);
    b[11] = static_cast<std::uint8_t>(sum);
  } else {
    // Version 6, with traffic class and flow label zero.
    Put32(b, 0x60000000);
    Put16(b, static_cast<std::uint32_t>(segment.size()));
    Put8(b, protocol);
    Put8(b, 64);
    Append(b, s);
    Append(b, d);
  }
  Append(b, segment);
  return b;
}

Buffer Ethernet(Bytes ip_packet) {
  Buffer b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  Put16(b, !ip_packet.empty() && (ip_packet[0] >> 4) == 6 ? 0x86dd : 0x0800);
  Append(b, ip_packet);
  return b;
}

// A 16-byte header: the address length says 6, but its field takes 8 bytes, so two zeros follow
// the address.
Buffer LinuxSLL(std::uint16_t packet_type, Bytes ip_packet, std::uint16_t hatype) {
  Buffer b;
  Put16(b, packet_type);
  Put16(b, hatype);
  Put16(b, 6);
  for (int i = 0; i < 8; ++i) Put8(b, i < 6 ? 2 : 0);
  Put16(b, !ip_packet.empty() && (ip_packet[0] >> 4) == 6 ? 0x86dd : 0x0800);
  Append(b, ip_packet);
  return b;
}

// Unlike LinuxSLL, the protocol comes first and the packet type takes a single byte; the header is
// 20 bytes.
Buffer LinuxSLL2(std::uint8_t packet_type, Bytes ip_packet, std::uint16_t hatype) {
  Buffer b;
  Put16(b, !ip_packet.empty() && (ip_packet[0] >> 4) == 6 ? 0x86dd : 0x0800);
  Put16(b, 0);
  Put32(b, 2);  // interface index
  Put16(b, hatype);
  Put8(b, packet_type);
  Put8(b, 6);
  for (int i = 0; i < 8; ++i) Put8(b, i < 6 ? 2 : 0);
  Append(b, ip_packet);
  return b;
}

// False for an empty packet, which the builders then label as IPv4.
bool IsIPv6(Bytes ip_packet) { return !ip_packet.empty() && (ip_packet[0] >> 4) == 6; }

// Puts the tags between the addresses and the EtherType; zero tags give a plain Ethernet frame.
Buffer EthernetVLAN(Bytes ip_packet, int vlan_tags) {
  Buffer b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  for (int i = 0; i < vlan_tags; ++i) {
    // With several tags the outermost is a service tag (0x88a8) and the rest are 0x8100. Two tags
    // give 0x88a8 with VLAN 100, then 0x8100 with VLAN 101.
    Put16(b, i == 0 && vlan_tags > 1 ? 0x88a8 : 0x8100);
    Put16(b, static_cast<std::uint32_t>(100 + i));  // priority 0, VLAN ID
  }
  Put16(b, IsIPv6(ip_packet) ? 0x86dd : 0x0800);
  Append(b, ip_packet);
  return b;
}

Buffer PPPoESession(Bytes ip_packet) {
  Buffer b = {0x11, 0x00};
  Put16(b, 0x1234);  // session ID
  // The length covers the 2-byte PPP protocol field as well as the packet, but not the 6-byte
  // PPPoE header.
  Put16(b, static_cast<std::uint32_t>(2 + ip_packet.size()));
  PutPPPProtocol(b, ip_packet);
  Append(b, ip_packet);
  return b;
}

Buffer EthernetPPPoE(Bytes ip_packet) {
  Buffer b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  Put16(b, 0x8864);
  Append(b, PPPoESession(ip_packet));
  return b;
}

// Nothing after the label stack names the inner protocol, so a reader has to tell IPv4 from IPv6
// by the packet's first nibble.
Buffer EthernetMPLS(Bytes ip_packet, int labels) {
  Buffer b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  Put16(b, 0x8847);
  for (int i = 0; i < labels; ++i) {
    // Label, traffic class 0, the bottom-of-stack bit on the last entry, TTL 64.
    Put32(b, static_cast<std::uint32_t>((16 + i) << 12 | (i == labels - 1 ? 0x100 : 0) | 64));
  }
  Append(b, ip_packet);
  return b;
}

// Both framing choices are independent: the address and control bytes ff 03 may be left out, and
// the protocol may shrink to one byte.
Buffer PPP(Bytes ip_packet, bool hdlc_framing, bool compressed_protocol) {
  Buffer b;
  if (hdlc_framing) b = {0xff, 0x03};
  if (compressed_protocol) {
    // The low byte of the full protocol number; its odd value tells a reader that the field ends
    // there.
    Put8(b, IsIPv6(ip_packet) ? 0x57 : 0x21);
  } else {
    PutPPPProtocol(b, ip_packet);
  }
  Append(b, ip_packet);
  return b;
}

Buffer CiscoHDLC(Bytes ip_packet) {
  Buffer b = {0x0f, 0x00};
  Put16(b, IsIPv6(ip_packet) ? 0x86dd : 0x0800);
  Append(b, ip_packet);
  return b;
}

// Writes a 4-byte header followed by attributes. The resource ID is big-endian, while attribute
// lengths and types follow the byte order of the machine running the test.
Buffer NFLOG(Bytes ip_packet, std::uint8_t hook) {
  const bool little = std::endian::native == std::endian::little;
  auto tlv = [&](Buffer& b, std::uint16_t type, Bytes value) {
    // Counts the 4-byte attribute header but not the padding: the 7-byte prefix gives a length of
    // 11 and takes up 12 bytes.
    const auto length = static_cast<std::uint32_t>(4 + value.size());
    little ? Put16le(b, length) : Put16(b, length);
    little ? Put16le(b, type) : Put16(b, type);
    Append(b, value);
    while (b.size() % 4 != 0) Put8(b, 0);
  };
  // Address family as Linux numbers it: 10 for IPv6, 2 for IPv4.
  Buffer b = {static_cast<std::uint8_t>(IsIPv6(ip_packet) ? 10 : 2), 0};
  Put16(b, 5);  // resource ID: the NFLOG group
  // The EtherType is spelled out byte by byte because it stays in network order whatever the host
  // is.
  const Buffer header = {static_cast<std::uint8_t>(IsIPv6(ip_packet) ? 0x86 : 0x08),
                         static_cast<std::uint8_t>(IsIPv6(ip_packet) ? 0xdd : 0x00), hook, 0};
  tlv(b, 1, header);
  tlv(b, 10, Text("vantrel"));  // the rule's prefix, NUL-less here
  tlv(b, 9, ip_packet);
  return b;
}

Buffer Pktap(const PktapSpec& spec, Bytes frame) {
  Buffer b;
  Put32le(b, spec.header_length);
  Put32le(b, 1);  // type of what follows: a packet
  Put32le(b, spec.link_type);
  const char ifname[24] = "en0";
  Append(b, Bytes(reinterpret_cast<const std::uint8_t*>(ifname), sizeof ifname));
  Put32le(b, spec.flags);
  Put32le(b, spec.link_type == 1 ? 2 : 0);  // protocol family
  Put32le(b, 0);                            // frame pre length
  Put32le(b, 0);                            // frame post length
  Put32le(b, static_cast<std::uint32_t>(spec.pid));
  // A name of 17 bytes or more fills the field and leaves no terminating NUL; longer names are
  // cut.
  std::uint8_t comm[17] = {};
  std::memcpy(comm, spec.comm.data(), std::min<std::size_t>(spec.comm.size(), sizeof comm));
  Append(b, Bytes(comm, sizeof comm));
  // The fields above take 73 bytes. A larger header_length is filled with zeros; a smaller one is
  // still written in the length field but cuts nothing off.
  b.resize(std::max<std::size_t>(b.size(), spec.header_length), 0);
  Append(b, frame);
  return b;
}

// Writes each label after its length and ends with a zero byte: "a.example" becomes 1 "a" 7
// "example" 0. An empty name gives the zero byte alone, and a trailing dot adds nothing. Label
// lengths are not checked, so callers keep them within DNS's 63 bytes.
Buffer DNSName(std::string_view name) {
  Buffer b;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    Put8(b, static_cast<std::uint32_t>(label.size()));
    Append(b, Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  Put8(b, 0);
  return b;
}

// Parameters are written in the order given, so callers list them by ascending key, as the record
// format requires. An empty target becomes the root name.
Buffer ServiceBindingData(std::uint16_t priority, std::string_view target,
                          const std::vector<std::pair<std::uint16_t, Buffer>>& params) {
  Buffer b;
  Put16(b, priority);
  Append(b, DNSName(target));
  for (const auto& [key, value] : params) {
    Put16(b, key);
    Put16(b, static_cast<std::uint32_t>(value.size()));
    Append(b, value);
  }
  return b;
}

// DNS answers come first, then the connections to the addresses they gave, in time order. The TCP
// hellos differ in how they relate to DNS: config id 7 matches the published configs, 0x4b goes to
// a name answered without configs, and 0x99 goes to the address of public.example, whose answer
// has no configs either. The last hello goes over QUIC to an address known only from a hint.
std::vector<TimedRecord> EchRecording() {
  namespace nt = names::testing;
  constexpr std::uint8_t kTCP = 6;
  constexpr std::uint8_t kUDP = 17;
  const std::string client = "192.0.2.10";
  const auto leaving = [](const Buffer& ip) {
    return Pktap({.pid = 300, .comm = "browser", .flags = 0x2}, Ethernet(ip));
  };
  const auto arriving = [](const Buffer& ip) {
    return Pktap({.pid = 300, .comm = "browser", .flags = 0x1}, Ethernet(ip));
  };
  const Buffer configs = nt::EchConfigList({nt::EchConfig(7, {{1, 1}}, "public.example")});
  // ALPN entries carry a length byte, so this is the single protocol "h2".
  const Buffer alpn = {2, 'h', '2'};
  const auto dns = [&](std::string_view qname, const std::vector<DNSAnswerSpec>& answers) {
    return arriving(IP("192.0.2.53", client, kUDP, UDP(53, 40000, DNSResponse(qname, answers))));
  };
  // A ClientHello over TCP in two segments, cut after server_name.
  const auto hello = [&](std::string_view server, std::string_view sni, std::uint8_t config_id,
                         std::uint16_t port, double at) {
    const Buffer record =
        nt::ClientHelloRecordWith(std::string(sni), nt::EchOuterExtension(config_id, 1, 1));
    // Needs a record longer than 150 bytes, as the subtraction is unsigned and would wrap.
    const std::size_t cut = record.size() - 150;
    // The SYN uses up one sequence number, so the payload starts at 5001 and the second segment at
    // 5001 + cut. With other numbers the two parts would not join up.
    const std::uint32_t isn = 5000;
    std::vector<TimedRecord> out;
    out.push_back({at, leaving(IP(client, server, kTCP, TCP(port, 443, {}, kSYN, isn)))});
    out.push_back(
        {at + 0.01, leaving(IP(client, server, kTCP,
                               TCP(port, 443, Bytes(record).first(cut), kACK | kPSH, isn + 1)))});
    out.push_back({at + 0.02, leaving(IP(client, server, kTCP,
                                         TCP(port, 443, Bytes(record).subspan(cut), kACK | kPSH,
                                             isn + 1 + static_cast<std::uint32_t>(cut))))});
    return out;
  };

  std::vector<TimedRecord> records = {
      {0.5,
       dns("real.example", {{.name = "",
                             .type = 65,
                             .ttl = 300,
                             .data = ServiceBindingData(1, "", {{1, alpn}, {5, configs}})},
                            {.name = "", .type = 1, .ttl = 300, .data = Addr("198.51.100.20")}})},
      {0.6, dns("hinted.example",
                {{.name = "",
                  .type = 65,
                  .ttl = 300,
                  .data = ServiceBindingData(1, "", {{4, Addr("198.51.100.30")}, {5, configs}})}})},
      {0.7,
       dns("grease.example", {{.name = "", .type = 1, .ttl = 300, .data = Addr("198.51.100.21")}})},
      {0.7,
       dns("public.example", {{.name = "", .type = 1, .ttl = 300, .data = Addr("198.51.100.22")}})},
  };
  for (auto& r : hello("198.51.100.20", "public.example", 7, 40001, 1.0)) records.push_back(r);
  for (auto& r : hello("198.51.100.21", "grease.example", 0x4b, 40002, 1.1)) records.push_back(r);
  for (auto& r : hello("198.51.100.22", "public.example", 0x99, 40003, 1.2)) records.push_back(r);
  // QUIC carries the handshake message in CRYPTO frames without a TLS record around it, hence the
  // bare ClientHello here.
  const Buffer quic_hello = nt::ClientHello(nt::Concat(
      {nt::ServerNameExtension({{0, "public.example"}}), nt::EchOuterExtension(7, 1, 1)}));
  const Buffer initial = nt::SealInitial({}, nt::CryptoFrame(0, quic_hello));
  records.push_back({1.3, leaving(IP(client, "198.51.100.30", kUDP, UDP(50000, 443, initial)))});
  return records;
}

// With `response` false this makes a query: the answer count is zero and the answers are ignored.
Buffer DNSResponse(std::string_view qname, const std::vector<DNSAnswerSpec>& answers,
                   bool response) {
  Buffer b;
  Put16(b, 0x1234);
  // 0x8180 marks a response with recursion desired and available; 0x0100 is a query with recursion
  // desired.
  Put16(b, response ? 0x8180 : 0x0100);
  Put16(b, qname.empty() ? 0 : 1);
  Put16(b, response ? static_cast<std::uint32_t>(answers.size()) : 0);
  Put16(b, 0);
  Put16(b, 0);
  if (!qname.empty()) {
    Append(b, DNSName(qname));
    // The question asks for type A, class IN, whatever types the answers have.
    Put16(b, 1);
    Put16(b, 1);
  }
  if (!response) return b;
  for (const DNSAnswerSpec& a : answers) {
    if (a.name.empty()) {
      // A compression pointer to offset 12, just past the header, where the question name starts.
      // With an empty `qname` there is no question, so each answer then needs a name of its own.
      Put16(b, 0xc00c);  // the question name
    } else {
      Append(b, DNSName(a.name));
    }
    Put16(b, a.type);
    Put16(b, 1);
    Put32(b, a.ttl);
    Put16(b, static_cast<std::uint32_t>(a.data.size()));
    Append(b, a.data);
  }
  return b;
}

// Writes the file header at once, so a file without records is still complete. Throws when the
// file cannot be created.
CaptureFileWriter::CaptureFileWriter(const std::string& path, std::uint32_t link_type,
                                     Format format)
    : format_(format) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw std::runtime_error("cannot create " + path);
  Buffer h;
  if (format_ == Format::kPcap) {
    Put32le(h, 0xa1b23c4d);  // nanosecond time stamps
    Put16le(h, 2);
    Put16le(h, 4);
    Put32le(h, 0);
    Put32le(h, 0);
    Put32le(h, 262144);
    Put32le(h, link_type);
  } else {
    Put32le(h, 0x0a0d0d0a);  // section header block
    // The block length counts the whole block and is repeated at its end; the interface block does
    // the same with 32.
    Put32le(h, 28);
    Put32le(h, 0x1a2b3c4d);
    Put16le(h, 1);
    Put16le(h, 0);
    Put32le(h, 0xffffffff);
    Put32le(h, 0xffffffff);
    Put32le(h, 28);
    Put32le(h, 1);  // interface description block
    Put32le(h, 32);
    Put16le(h, static_cast<std::uint16_t>(link_type));
    Put16le(h, 0);
    Put32le(h, 262144);
    Put16le(h, 9);  // if_tsresol: 10^-9
    Put16le(h, 1);
    // In little-endian order the value 9 lands in the first byte and the three zeros after it
    // serve as padding.
    Put32le(h, 9);  // the value byte and padding
    Put32le(h, 0);  // end of options
    Put32le(h, 32);
  }
  std::fwrite(h.data(), 1, h.size(), file_);
}

CaptureFileWriter::~CaptureFileWriter() { Close(); }

// May be called again, as the destructor does after an explicit Close. Add must not follow it,
// since file_ is then null.
void CaptureFileWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// A `wire_length` of 0 means the record was captured whole; a larger value than its size makes a
// truncated record.
void CaptureFileWriter::Add(model::TimePoint ts, Bytes record, std::uint32_t wire_length) {
  if (wire_length == 0) wire_length = static_cast<std::uint32_t>(record.size());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();
  Buffer h;
  if (format_ == Format::kPcap) {
    // Pcap splits the time: 1.5 s after the epoch is stored as 1 and 500000000.
    Put32le(h, static_cast<std::uint32_t>(ns / 1000000000));
    Put32le(h, static_cast<std::uint32_t>(ns % 1000000000));
    Put32le(h, static_cast<std::uint32_t>(record.size()));
    Put32le(h, wire_length);
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fwrite(record.data(), 1, record.size(), file_);
    return;
  }
  // Blocks end on 4-byte boundaries: a 5-byte record is padded to 8 and the block is 40 bytes
  // long. The captured length below stays 5, so a reader can drop the padding.
  const std::size_t padded = (record.size() + 3) / 4 * 4;
  const auto total = static_cast<std::uint32_t>(32 + padded);
  Put32le(h, 6);  // enhanced packet block
  Put32le(h, total);
  Put32le(h, 0);
  // One 64-bit count of nanoseconds, high half first, matching the 10^-9 resolution in the file
  // header.
  Put32le(h, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) >> 32));
  Put32le(h, static_cast<std::uint32_t>(ns));
  Put32le(h, static_cast<std::uint32_t>(record.size()));
  Put32le(h, wire_length);
  Append(h, record);
  h.resize(h.size() + padded - record.size(), 0);
  Put32le(h, total);
  std::fwrite(h.data(), 1, h.size(), file_);
}

// Inside this class the name hides the free Put32, so the methods below follow big_endian_.
// 0x1a2b3c4d comes out as 4d 3c 2b 1a when it is false.
void PcapngBlocks::Put32(Buffer& b, std::uint32_t v) const {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (big_endian_ ? 24 - 8 * i : 8 * i)));
  }
}

void PcapngBlocks::Put16(Buffer& b, std::uint16_t v) const {
  for (int i = 0; i < 2; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (big_endian_ ? 8 - 8 * i : 8 * i)));
  }
}

// Wraps a body in type, length, padding and the repeated length, those fields taking 12 bytes: a
// 5-byte body makes a 20-byte block. Returns the object so that calls can be chained.
PcapngBlocks& PcapngBlocks::Block(std::uint32_t type, Bytes body) {
  const std::size_t padded = (body.size() + 3) / 4 * 4;
  const auto total = static_cast<std::uint32_t>(12 + padded);
  Put32(bytes, type);
  Put32(bytes, total);
  Append(bytes, body);
  bytes.resize(bytes.size() + padded - body.size(), 0);
  Put32(bytes, total);
  return *this;
}

PcapngBlocks& PcapngBlocks::Section(std::uint16_t major) {
  Buffer body;
  // A reader learns the section's byte order from how this number is laid out. The block type
  // reads the same both ways, so it can be recognized before the order is known.
  Put32(body, 0x1a2b3c4d);
  Put16(body, major);
  Put16(body, 0);
  Put32(body, 0xffffffff);  // section length: not given
  Put32(body, 0xffffffff);
  return Block(0x0a0d0d0a, body);
}

// A negative `tsresol` leaves the resolution option out, and pcapng's default of microseconds then
// applies. An offset of 0 is left out too.
PcapngBlocks& PcapngBlocks::Interface(std::uint16_t link_type, std::uint32_t snapshot_length,
                                      int tsresol, std::int64_t offset_seconds) {
  Buffer body;
  Put16(body, link_type);
  Put16(body, 0);
  Put32(body, snapshot_length);
  if (tsresol >= 0) {
    Put16(body, 9);
    Put16(body, 1);
    Put32(body, 0);
    // The option is a single byte that must come first in its padded field in either byte order;
    // Put32 would place it last in big-endian sections.
    body[body.size() - 4] = static_cast<std::uint8_t>(tsresol);
  }
  if (offset_seconds != 0) {
    Put16(body, 14);
    Put16(body, 8);
    const auto v = static_cast<std::uint64_t>(offset_seconds);
    // A 64-bit value in the section's byte order.
    Put32(body, static_cast<std::uint32_t>(big_endian_ ? v >> 32 : v));
    Put32(body, static_cast<std::uint32_t>(big_endian_ ? v : v >> 32));
  }
  Put32(body, 0);  // end of options
  return Block(1, body);
}

// `units` counts in the resolution of the interface it refers to, and nothing is converted here.
PcapngBlocks& PcapngBlocks::Packet(std::uint32_t interface, std::uint64_t units, Bytes data,
                                   std::uint32_t wire_length) {
  Buffer body;
  Put32(body, interface);
  // The high half comes first even in little-endian sections; only the bytes within each half
  // follow the section's order.
  Put32(body, static_cast<std::uint32_t>(units >> 32));
  Put32(body, static_cast<std::uint32_t>(units));
  Put32(body, static_cast<std::uint32_t>(data.size()));
  Put32(body, wire_length != 0 ? wire_length : static_cast<std::uint32_t>(data.size()));
  Append(body, data);
  return Block(6, body);
}

// This block type has no time stamp, interface or captured length, so a reader works out the
// data's size from the wire length and the block length.
PcapngBlocks& PcapngBlocks::Simple(Bytes data, std::uint32_t wire_length) {
  Buffer body;
  Put32(body, wire_length != 0 ? wire_length : static_cast<std::uint32_t>(data.size()));
  Append(body, data);
  return Block(3, body);
}

// Places a test's offset in seconds on a fixed base, so At(0.5) is half a second past 09:30:00 and
// results do not depend on the clock.
model::TimePoint At(double seconds) {
  constexpr std::int64_t kBase = 1714555800;  // 2024-05-01T09:30:00Z
  return model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
      std::chrono::seconds(kBase) +
      std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9))));
}

// Ignores the timeout and the stop condition, since a record or the end is available at once.
ReadResult MemorySource::Next(std::chrono::milliseconds, const StopCondition&, RawRecord& record) {
  if (next_ == records_.size()) return {ReadStatus::kEnd, std::nullopt};
  const TimedRecord& r = records_[next_++];
  // A view of the stored bytes, not a copy, so records_ must stay unchanged while records are in
  // use.
  record.data = Bytes(r.bytes.data(), r.bytes.size());
  record.ts = At(r.at);
  record.wire_length = static_cast<std::uint32_t>(r.bytes.size());
  // Every record stays where it is for the whole run.
  record.lasting = true;
  return {ReadStatus::kRecord, std::nullopt};
}

Status MemoryCapturer::Run(StopCondition& stop, Sink& sink) {
  // Source and parser are made afresh for each run, so neither position nor parser state carries
  // over.
  MemorySource source(records_);
  PktapRecordParser parser;
  return RunCapture(stop, source, parser, sink, options_);
}

}  // namespace vantrel::collector::testing
