// The records that pass from the collectors to the sinks and the store, and the shared rules
// on addresses, names, attributions and application-protocol labels. Every function here
// is pure: no state, no failure, safe from any thread.
#ifndef VANTREL_MODEL_MODEL_H_
#define VANTREL_MODEL_MODEL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::model {

// Transport protocol text: "tcp", "udp" or "other".
using Protocol = std::string;
inline constexpr std::string_view kTCP = "tcp";
inline constexpr std::string_view kUDP = "udp";
inline constexpr std::string_view kOther = "other";

using TimePoint = std::chrono::system_clock::time_point;

// How a flow's name was found, from no evidence to the most direct. The value is the rank that
// the database keeps: a better attribution has a greater rank.
enum class Attribution : std::uint8_t {
  kNone = 1,
  kReverseDns = 2,      // a reverse lookup of the address
  kDnsCorrelated = 3,   // a DNS answer for the address seen earlier
  kDirectHttpHost = 4,  // the Host header of the flow's own request
  kDirectSni = 5,       // the server name of the flow's own TLS or QUIC handshake
};

// The stored and exported label of an attribution: "none", "reverse_dns", "dns_correlated",
// "direct_http_host" or "direct_sni".
std::string_view AttributionLabel(Attribution attribution);
// The attribution of a stored rank; kNone for any number outside 2..5.
Attribution AttributionFromRank(std::int64_t rank);
// The rank of an attribution, 1 for kNone up to 5 for kDirectSni.
constexpr int AttributionRank(Attribution attribution) { return static_cast<int>(attribution); }

// One row of the operating system's connection table.
struct Connection {
  std::int32_t pid = 0;
  std::string process_name;  // may be empty: identity resolution finds it
  std::string exe_path;      // may be empty: identity resolution finds it
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string remote_ip;
  std::uint16_t remote_port = 0;
  Protocol proto;
  std::string state;  // the system's state name; may be empty
};

// One attributed flow seen by packet capture.
struct Flow {
  std::int32_t pid = 0;
  std::string process_name;
  std::string exe_path;   // empty for captured flows
  std::string remote_ip;  // canonical (NormalizeIP)
  std::uint16_t remote_port = 0;
  Protocol proto;
  std::string domain;  // canonical (NormalizeFQDN); empty when none
  model::Attribution attribution = model::Attribution::kNone;
  std::string direction = "outbound";
  bool ech = false;  // the connection used Encrypted Client Hello: `domain` is DNS's name for it
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  TimePoint observed_at;  // time of the flow's latest packet
};

// One name-to-address answer seen on the wire.
struct DNSAnswer {
  std::string host;  // the name asked for, as it stood in the message
  std::string ip;    // canonical (NormalizeIP)
  std::int32_t pid = 0;
  std::uint32_t ttl = 0;
  TimePoint observed_at;
};

// The application-protocol label of a remote port, empty when the port is not known.
std::string_view GuessL7(std::uint16_t port, std::string_view proto);

// 6 for an IPv6 address without an IPv4 form, else 4 (unparsable text included).
int IPVersion(std::string_view ip);

// False for empty or unparsable text, loopback, unspecified, link-local unicast and
// link-local multicast addresses; true for every other address.
bool IsRoutableRemote(std::string_view ip);

// The canonical text of an address: dotted decimal for IPv4 and IPv4-mapped IPv6, the
// RFC 5952 form for other IPv6. Text that is no address comes back trimmed and lower-cased.
std::string NormalizeIP(std::string_view ip);

// The longest domain name DNS can carry, in its text form without the final dot (255 bytes on
// the wire).
inline constexpr std::size_t kMaxDomainLength = 253;

// A name trimmed, lower-cased, with one trailing dot removed; empty when that is longer than
// kMaxDomainLength. Every name a packet carries (server name, Host header, DNS answer) passes
// through here before it is used, so an overlong one leaves its flow without a name.
std::string NormalizeFQDN(std::string_view name);

}  // namespace vantrel::model

#endif  // VANTREL_MODEL_MODEL_H_
