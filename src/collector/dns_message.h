// A strict parser of DNS messages (RFC 1035 wire format) as they pass on the wire in UDP.
//
// The whole message must parse: header, every question and every record of the answer,
// authority and additional sections, ending exactly at the end of the bytes (the rule of
// glibc's ns_initparse). Names follow compression pointers only backwards, each jump to an
// earlier offset than the last, and at most kMaxCompressionJumps times; labels are at most 63
// bytes and names at most 255 bytes on the wire. A label holding a "." byte is refused, since
// its text could not be told apart from two labels.
//
// Names are given as they stood (case kept, no trailing dot, "" for the root). Pure, safe from
// any thread; no <expected> (fuzzed with clang).
#ifndef VANTREL_COLLECTOR_DNS_MESSAGE_H_
#define VANTREL_COLLECTOR_DNS_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vantrel::collector {

inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr int kMaxCompressionJumps = 32;

inline constexpr std::uint16_t kDNSTypeA = 1;
inline constexpr std::uint16_t kDNSTypeCNAME = 5;
inline constexpr std::uint16_t kDNSTypeAAAA = 28;
inline constexpr std::uint16_t kDNSTypeSVCB = 64;
inline constexpr std::uint16_t kDNSTypeHTTPS = 65;

struct DNSRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t dns_class = 0;
  std::uint32_t ttl = 0;
  Bytes data;  // RDATA, a view into the message

  // The address of an A record with 4 data bytes or an AAAA record with 16; else empty.
  Bytes Address() const;
};

struct DNSMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<std::string> questions;  // the question names, in order
  std::vector<DNSRecord> answers;      // the answer section, in order

  bool IsResponse() const { return (flags & 0x8000) != 0; }
};

// The RDATA of an SVCB or HTTPS record (RFC 9460): priority, target and the parameters vantrel
// reads. Views into the record's data.
struct ServiceBinding {
  std::uint16_t priority = 0;    // 0: an alias to the target
  std::string target;            // as it stood, "" for the root ("." in presentation form)
  std::vector<Bytes> addresses;  // ipv4hint (4 bytes each), then ipv6hint (16 bytes each)
  Bytes ech;                     // the ech parameter's ECHConfigList; empty when none
};

// The binding of an SVCB or HTTPS record, or nullopt when its data is malformed: the target
// must be an uncompressed name, the parameter keys strictly increasing, each value wholly in
// the data, the hints whole addresses, and nothing may follow the last parameter.
std::optional<ServiceBinding> ParseServiceBinding(const DNSRecord& record);

// The message, or nullopt when any part of it is malformed.
std::optional<DNSMessage> ParseDNSMessage(Bytes message);

// Whether the bytes begin with a DNS header whose QR flag is set. Cheap: reads the header only.
bool LooksLikeDNSResponse(Bytes message);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_DNS_MESSAGE_H_
