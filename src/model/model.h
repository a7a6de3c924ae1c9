// The records that pass from the collectors to the sinks and the store, and the shared rules
// on addresses, names, attributions and application-protocol labels. Every function here
// is pure: no state, no failure, safe from any thread.
#ifndef VANTREL_MODEL_MODEL_H_
#define VANTREL_MODEL_MODEL_H_

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/ip.h"

namespace vantrel::model {

// Transport protocol text: "tcp", "udp" or "other".
// The transport of a connection or packet.
enum class Transport : std::uint8_t { kTCP, kUDP, kOther };
// The stored and exported name of a transport: "tcp", "udp" or "other".
std::string_view TransportName(Transport transport);
// The transport a stored name stands for: kTCP for "tcp", kUDP for "udp", else kOther.
Transport TransportFromName(std::string_view name);

// Which end opened a flow's connection: this machine (outbound) or the peer (inbound).
enum class FlowDirection : std::uint8_t { kOutbound, kInbound };
// The stored name of a direction: "outbound" or "inbound".
std::string_view FlowDirectionName(FlowDirection direction);

using TimePoint = std::chrono::system_clock::time_point;

// How a flow's name was found, from no evidence to the most direct. The value is the rank that
// the database keeps: a better attribution has a greater rank, and every place that keeps the
// best of several (the rollup, the fleet's tables, a flow's own name) keeps the greatest.
//
// kDnsOtherApp is 0 because 1 to 5 were taken before it and keep their meaning in files already
// written: a name another application's DNS answer gave is the weakest evidence of all, so any
// evidence of the application's own replaces it. It never meets kNone in a maximum: kNone is
// the rank of a flow without a name, kDnsOtherApp always has one. A reader older than it reads
// 0 as "none" beside the name.
//
// kDnsQuery (6) names a flow to a DNS server by the name it asked. It is the flow's own
// evidence, and no other kind names such a flow (a DNS port is never named from the cache), so
// it meets no other rank in a maximum but the dns_correlated of files written before it.
enum class Attribution : std::uint8_t {
  kDnsOtherApp = 0,     // a DNS answer for the address that another application received
  kNone = 1,
  kReverseDns = 2,      // a reverse lookup of the address
  // a DNS answer for the address that the application received itself, or whose receiver
  // is not known (a system resolver's, or one from a capture without owners)
  kDnsCorrelated = 3,
  kDirectHttpHost = 4,  // the Host header of the flow's own request
  kDirectSni = 5,       // the server name of the flow's own TLS or QUIC handshake
  kDnsQuery = 6,        // the name a flow to a DNS port asked for (its first question)
};

// The stored and exported label of an attribution: "dns_other_app", "none", "reverse_dns",
// "dns_correlated", "direct_http_host", "direct_sni" or "dns_query".
std::string_view AttributionLabel(Attribution attribution);
// The attribution of a stored rank; kNone for any number outside 0..6.
Attribution AttributionFromRank(std::int64_t rank);
// The rank of an attribution, 0 for kDnsOtherApp up to 6 for kDnsQuery.
constexpr int AttributionRank(Attribution attribution) { return static_cast<int>(attribution); }

// Whether `a` is better evidence than `b` of the name a destination is shown under, where an
// application's destinations of one name are summed into one (a group, a notice): the ranks'
// order, except that kNone is below all, and kDnsQuery below every other name: it says only
// that the application asked a DNS server for the name, not that it went there.
constexpr bool Outranks(Attribution a, Attribution b) {
  const auto order = [](Attribution x) {
    return x == Attribution::kNone ? -2 : x == Attribution::kDnsQuery ? -1 : AttributionRank(x);
  };
  return order(a) > order(b);
}

// Whether a remote port is a DNS server's: 53 (over UDP or TCP) or 853 (DNS over TLS). A flow
// to one is never named by a DNS answer for its address: a resolver's address may be a web
// server's too, and the names a flow to it carries are the questions it asks.
constexpr bool IsDnsPort(std::uint16_t port) { return port == 53 || port == 853; }

// One row of the operating system's connection table.
struct Connection {
  std::int32_t pid = 0;
  std::string process_name;  // may be empty: identity resolution finds it
  std::string exe_path;      // may be empty: identity resolution finds it
  IPAddress local_ip;
  std::uint16_t local_port = 0;
  IPAddress remote_ip;
  std::uint16_t remote_port = 0;
  Transport proto = Transport::kTCP;
  std::string state;  // the system's state name; may be empty
};

// One attributed flow seen by packet capture.
struct Flow {
  std::int32_t pid = 0;
  std::string process_name;
  std::string exe_path;   // the process's executable where the collector read it; may be empty
  // Linux: the cgroup v2 path of the socket's maker when the socket was made, where the
  // collector knows it; empty otherwise.
  std::string cgroup;
  IPAddress remote_ip;
  std::uint16_t remote_port = 0;
  Transport proto = Transport::kTCP;
  std::string domain;  // canonical (NormalizeFQDN); empty when none
  model::Attribution attribution = model::Attribution::kNone;
  FlowDirection direction = FlowDirection::kOutbound;
  bool ech = false;  // the connection used Encrypted Client Hello: `domain` is DNS's name for it
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  // The connections this observation stands for: 1 for one connection seen whole or for the
  // first part of a long one; 0 for a later part of a connection counted before.
  std::int64_t connections = 1;
  TimePoint first_at;     // time of the flow's first packet; when unset, observed_at
  TimePoint observed_at;  // time of the flow's latest packet
};

// What a capture could not see, counted over some span of it (from its start, or one cycle
// of a long-running recorder).
struct CaptureLosses {
  std::uint64_t ring = 0;         // events the kernel's ring buffer had no room for
  std::uint64_t connections = 0;  // connections the kernel's connection map had no room for
  std::uint64_t sockets = 0;      // sockets the kernel's socket-owner map had no room for
  std::uint64_t pcap = 0;         // packets libpcap (or the kernel below it) dropped

  std::uint64_t Total() const { return ring + connections + sockets + pcap; }
  bool operator==(const CaptureLosses&) const = default;
};

// One name-to-address answer seen on the wire.
struct DNSAnswer {
  std::string host;  // the name asked for, as it stood in the message
  IPAddress ip;
  std::int32_t pid = 0;
  std::uint32_t ttl = 0;
  TimePoint observed_at;
};

// The application-protocol label of a remote port, empty when the port is not known.
std::string_view GuessL7(std::uint16_t port, Transport proto);

// The longest domain name DNS can carry, in its text form without the final dot (255 bytes on
// the wire).
inline constexpr std::size_t kMaxDomainLength = 253;

// A name trimmed, lower-cased, with one trailing dot removed; empty when that is longer than
// kMaxDomainLength. Every name a packet carries (server name, Host header, DNS answer) passes
// through here before it is used, so an overlong one leaves its flow without a name.
std::string NormalizeFQDN(std::string_view name);

}  // namespace vantrel::model

// A transport or a direction in a format string is its stored name.
template <>
struct fmt::formatter<vantrel::model::Transport> : fmt::formatter<std::string_view> {
  auto format(vantrel::model::Transport t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vantrel::model::TransportName(t), ctx);
  }
};
template <>
struct fmt::formatter<vantrel::model::FlowDirection> : fmt::formatter<std::string_view> {
  auto format(vantrel::model::FlowDirection d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vantrel::model::FlowDirectionName(d), ctx);
  }
};

#endif  // VANTREL_MODEL_MODEL_H_
