/*
 * Builds the bytes of packets and capture files for tests, from the inside out. Each layer
 * function puts its header in front of the bytes it is given, so calls nest: a DNS message goes
 * into UDP, that into IP, and that into a link-layer frame, which CaptureFileWriter stores as a
 * record. Network headers are written in big-endian order, Pktap and the capture files in
 * little-endian order. Lengths are computed from the payload, but of the checksums only that of
 * the IPv4 header is.
 */
#include "collector/testing.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "model/ip.h"

namespace vantrel::collector::testing {
namespace {

void put8(Buffer& b, std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
// put8 keeps only the low 8 bits, so the wider helpers need no masks: 0x1234 is appended as 12 34
// here and as 34 12 by put16le.
void put16(Buffer& b, std::uint32_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
void put32(Buffer& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
void put16le(Buffer& b, std::uint32_t v) {
  put8(b, v);
  put8(b, v >> 8);
}
void put32le(Buffer& b, std::uint32_t v) {
  put16le(b, v);
  put16le(b, v >> 16);
}
void append(Buffer& b, Bytes data) { b.insert(b.end(), data.begin(), data.end()); }

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half, and the result is inverted. Words ffff and 0001 add up to 0x10000, fold to 1 and give
// 0xfffe. The checksum field itself must be zero while this runs.
std::uint16_t checksum(Bytes data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2 == 1) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Buffer Concat(std::initializer_list<Bytes> parts) {
  Buffer out;
  for (const Bytes part : parts) append(out, part);
  return out;
}

Buffer Text(std::string_view s) { return Buffer(s.begin(), s.end()); }

Buffer Addr(std::string_view ip) {
  const auto parsed = model::ParseIP(ip);
  if (!parsed) throw std::invalid_argument("bad address in test");
  if (parsed->HasIPv4Form() && ip.find(':') == std::string_view::npos) {
    return Buffer(parsed->bytes.begin() + 12, parsed->bytes.end());
  }
  return Buffer(parsed->bytes.begin(), parsed->bytes.end());
}

Buffer TCP(std::uint16_t sport, std::uint16_t dport, Bytes payload, std::uint8_t flags,
           std::uint32_t sequence) {
  Buffer b;
  put16(b, sport);
  put16(b, dport);
  put32(b, sequence);
  put32(b, 1);     // acknowledgement
  // The header length in 32-bit words, in the upper four bits: 5 words are 20 bytes, so there are
  // no options.
  put8(b, 5 << 4);
  put8(b, flags);
  put16(b, 65535);  // window
  put16(b, 0);      // checksum (not checked by anyone here)
  put16(b, 0);      // urgent
  append(b, payload);
  return b;
}

Buffer UDP(std::uint16_t sport, std::uint16_t dport, Bytes payload) {
  Buffer b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<std::uint32_t>(8 + payload.size()));
  put16(b, 0);
  append(b, payload);
  return b;
}

// The length of src alone picks the IPv4 or the IPv6 header, so dst must be of the same family.
Buffer IP(std::string_view src, std::string_view dst, std::uint8_t protocol, Bytes segment) {
  const Buffer s = Addr(src);
  const Buffer d = Addr(dst);
  Buffer b;
  if (s.size() == 4) {
    put8(b, 0x45);
    put8(b, 0);
    put16(b, static_cast<std::uint32_t>(20 + segment.size()));
    put16(b, 0);       // identification
    put16(b, 0x4000);  // don't fragment
    put8(b, 64);
    put8(b, protocol);
    put16(b, 0);
    append(b, s);
    append(b, d);
    // Runs while b holds just the 20 header bytes with a zero checksum field; the result then goes
    // into bytes 10 and 11.
    const std::uint16_t sum = checksum(Bytes(b.data(), 20));
    b[10] = static_cast<std::uint8_t>(sum >> 8);
    b[11] = static_cast<std::uint8_t>(sum);
  } else {
    put32(b, 0x60000000);
    // Unlike the IPv4 total length above, this one leaves out the header itself.
    put16(b, static_cast<std::uint32_t>(segment.size()));
    put8(b, protocol);
    put8(b, 64);
    append(b, s);
    append(b, d);
  }
  append(b, segment);
  return b;
}

Buffer Ethernet(Bytes ipPacket) {
  Buffer b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  // The EtherType follows the version in the packet's first four bits; an empty packet is labelled
  // IPv4.
  put16(b, !ipPacket.empty() && (ipPacket[0] >> 4) == 6 ? 0x86dd : 0x0800);
  append(b, ipPacket);
  return b;
}

Buffer LinuxSLL(std::uint16_t packetType, Bytes ipPacket, std::uint16_t hatype) {
  Buffer b;
  put16(b, packetType);
  put16(b, hatype);
  put16(b, 6);
  // The address field is always 8 bytes wide, so the 6-byte address is followed by two zeros.
  for (int i = 0; i < 8; ++i) put8(b, i < 6 ? 2 : 0);
  put16(b, !ipPacket.empty() && (ipPacket[0] >> 4) == 6 ? 0x86dd : 0x0800);
  append(b, ipPacket);
  return b;
}

Buffer LinuxSLL2(std::uint8_t packetType, Bytes ipPacket, std::uint16_t hatype) {
  Buffer b;
  put16(b, !ipPacket.empty() && (ipPacket[0] >> 4) == 6 ? 0x86dd : 0x0800);
  put16(b, 0);
  put32(b, 2);  // interface index
  put16(b, hatype);
  put8(b, packetType);
  put8(b, 6);
  for (int i = 0; i < 8; ++i) put8(b, i < 6 ? 2 : 0);
  append(b, ipPacket);
  return b;
}

Buffer Pktap(const PktapSpec& spec, Bytes frame) {
  Buffer b;
  put32le(b, spec.headerLength);
  put32le(b, 1);  // type of what follows: a packet
  put32le(b, spec.linkType);
  const char ifname[24] = "en0";
  append(b, Bytes(reinterpret_cast<const std::uint8_t*>(ifname), sizeof ifname));
  put32le(b, spec.flags);
  put32le(b, spec.linkType == 1 ? 2 : 0);  // protocol family
  put32le(b, 0);                           // frame pre length
  put32le(b, 0);                           // frame post length
  put32le(b, static_cast<std::uint32_t>(spec.pid));
  std::uint8_t comm[17] = {};
  // Names longer than 17 bytes are cut, and one of 17 or more leaves no terminating zero.
  std::memcpy(comm, spec.comm.data(), std::min<std::size_t>(spec.comm.size(), sizeof comm));
  append(b, Bytes(comm, sizeof comm));
  // The fields above take 73 bytes. A headerLength of 100 adds 27 zeros before the frame; a
  // smaller one than 73 goes into the length field but removes nothing.
  b.resize(std::max<std::size_t>(b.size(), spec.headerLength), 0);
  append(b, frame);
  return b;
}

// Writes "a.example" as 1, "a", 7, "example", 0. An empty name becomes the single 0 of the root,
// and a final dot changes nothing. A label may have at most 63 bytes, because larger length bytes
// have another meaning in DNS.
Buffer DNSName(std::string_view name) {
  Buffer b;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    put8(b, static_cast<std::uint32_t>(label.size()));
    append(b, Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  put8(b, 0);
  return b;
}

Buffer DNSResponse(std::string_view qname, const std::vector<DNSAnswerSpec>& answers,
                   bool response) {
  Buffer b;
  put16(b, 0x1234);
  put16(b, response ? 0x8180 : 0x0100);
  put16(b, qname.empty() ? 0 : 1);
  put16(b, response ? static_cast<std::uint32_t>(answers.size()) : 0);
  put16(b, 0);
  put16(b, 0);
  if (!qname.empty()) {
    append(b, DNSName(qname));
    put16(b, 1);
    put16(b, 1);
  }
  if (!response) return b;
  for (const DNSAnswerSpec& a : answers) {
    if (a.name.empty()) {
      // A compression pointer to offset 12, right after the fixed DNS header, where the question
      // name starts. An answer without a name therefore needs a nonempty qname.
      put16(b, 0xc00c);  // the question name
    } else {
      append(b, DNSName(a.name));
    }
    put16(b, a.type);
    put16(b, 1);
    put32(b, a.ttl);
    put16(b, static_cast<std::uint32_t>(a.data.size()));
    append(b, a.data);
  }
  return b;
}

CaptureFileWriter::CaptureFileWriter(const std::string& path, std::uint32_t linkType,
                                     Format format)
    : format_(format) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw std::runtime_error("cannot create " + path);
  Buffer h;
  if (format_ == Format::kPcap) {
    put32le(h, 0xa1b23c4d);  // nanosecond time stamps
    put16le(h, 2);
    put16le(h, 4);
    put32le(h, 0);
    put32le(h, 0);
    put32le(h, 262144);
    put32le(h, linkType);
  } else {
    put32le(h, 0x0a0d0d0a);  // section header block
    put32le(h, 28);
    put32le(h, 0x1a2b3c4d);
    put16le(h, 1);
    put16le(h, 0);
    // The two halves of a 64-bit section length of -1, which means that the length is not stated.
    put32le(h, 0xffffffff);
    put32le(h, 0xffffffff);
    put32le(h, 28);
    put32le(h, 1);  // interface description block
    put32le(h, 32);
    put16le(h, static_cast<std::uint16_t>(linkType));
    put16le(h, 0);
    put32le(h, 262144);
    // Without this option readers assume microseconds, and the nanosecond counts written by Add
    // would be read as times 1000 times too large.
    put16le(h, 9);  // if_tsresol: 10^-9
    put16le(h, 1);
    put32le(h, 9);  // the value byte and padding
    put32le(h, 0);  // end of options
    put32le(h, 32);
  }
  std::fwrite(h.data(), 1, h.size(), file_);
}

CaptureFileWriter::~CaptureFileWriter() { Close(); }

// Clearing the pointer makes a second call harmless, so the destructor may follow an explicit
// Close. Written data may sit in the stdio buffer until then: close before reading the file, and
// add nothing afterwards.
void CaptureFileWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void CaptureFileWriter::Add(model::TimePoint ts, Bytes record, std::uint32_t wireLength) {
  // Zero stands for a record captured whole; a larger value than its size marks a packet that was
  // cut when captured.
  if (wireLength == 0) wireLength = static_cast<std::uint32_t>(record.size());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();
  Buffer h;
  if (format_ == Format::kPcap) {
    put32le(h, static_cast<std::uint32_t>(ns / 1000000000));
    put32le(h, static_cast<std::uint32_t>(ns % 1000000000));
    put32le(h, static_cast<std::uint32_t>(record.size()));
    put32le(h, wireLength);
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fwrite(record.data(), 1, record.size(), file_);
    return;
  }
  // Block data is padded to a multiple of 4: a record of 5 bytes takes 8, and total is 40 with the
  // 28 bytes before it and the repeated length after it.
  const std::size_t padded = (record.size() + 3) / 4 * 4;
  const auto total = static_cast<std::uint32_t>(32 + padded);
  put32le(h, 6);  // enhanced packet block
  put32le(h, total);
  put32le(h, 0);
  // The upper half of the time stamp comes first, although each half is little-endian.
  put32le(h, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) >> 32));
  put32le(h, static_cast<std::uint32_t>(ns));
  put32le(h, static_cast<std::uint32_t>(record.size()));
  put32le(h, wireLength);
  append(h, record);
  h.resize(h.size() + padded - record.size(), 0);
  put32le(h, total);
  std::fwrite(h.data(), 1, h.size(), file_);
}

// Counts from a fixed moment, so results don't depend on the clock; At(6.5) is 6,500,000,000 ns
// after it.
model::TimePoint At(double seconds) {
  constexpr std::int64_t kBase = 1714555800;  // 2024-05-01T09:30:00Z
  return model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
      std::chrono::seconds(kBase) + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9))));
}

}  // namespace vantrel::collector::testing
