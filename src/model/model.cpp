/*
 * Turns the model's enums into the text and ranks kept in storage and back, labels ports, and
 * brings domain names to one form. The functions that read stored values map anything they do not
 * know to a fallback value instead of failing. The label functions return views of string
 * literals, so callers may keep them.
 */
#include "model/model.h"

#include "base/strings.h"
#include "model/ip.h"

namespace vantrel::model {

std::string_view AttributionLabel(Attribution attribution) {
  switch (attribution) {
    case Attribution::kDirectSni:
      return "direct_sni";
    case Attribution::kDirectHttpHost:
      return "direct_http_host";
    case Attribution::kDnsCorrelated:
      return "dns_correlated";
    case Attribution::kReverseDns:
      return "reverse_dns";
    case Attribution::kDnsOtherApp:
      return "dns_other_app";
    case Attribution::kDnsQuery:
      return "dns_query";
    case Attribution::kNone:
      break;
  }
  return "none";
}

// The range test must come before the cast, on the full 64-bit number: 1 << 40 cut down to the
// enum's eight bits would be 0 and read as kDnsOtherApp.
Attribution AttributionFromRank(std::int64_t rank) {
  if (rank < AttributionRank(Attribution::kDnsOtherApp) ||
      rank > AttributionRank(Attribution::kDnsQuery)) {
    return Attribution::kNone;
  }
  return static_cast<Attribution>(rank);
}

std::string_view TransportName(Transport transport) {
  switch (transport) {
    case Transport::kTCP:
      return "tcp";
    case Transport::kUDP:
      return "udp";
    case Transport::kOther:
      break;
  }
  return "other";
}

Transport TransportFromName(std::string_view name) {
  if (name == "tcp") return Transport::kTCP;
  if (name == "udp") return Transport::kUDP;
  return Transport::kOther;
}

std::string_view FlowDirectionName(FlowDirection direction) {
  return direction == FlowDirection::kInbound ? "inbound" : "outbound";
}

std::string_view GuessL7(std::uint16_t port, Transport proto) {
  switch (port) {
    case 22: return "ssh";
    case 53: return "dns";
    case 80:
    case 8080: return "http";
    case 123: return "ntp";
    // Only kUDP gives quic; kOther falls to https.
    case 443:
      return proto == Transport::kUDP ? "quic" : "https";
    case 465:
    case 587: return "smtps";
    case 853: return "dot";
    case 993: return "imaps";
    case 3478:
    case 5349: return "stun";
    default: return "";
  }
}

std::string NormalizeFQDN(std::string_view name) {
  std::string out = ToLowerASCII(TrimSpace(name));
  // back() needs a non-empty string. One dot goes, so "a.." becomes "a.".
  if (!out.empty() && out.back() == '.') out.pop_back();
  // Longer than any name DNS can carry: whatever sent it, it names nothing.
  if (out.size() > kMaxDomainLength) out.clear();
  return out;
}

}  // namespace vantrel::model
