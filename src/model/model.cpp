/*
 * Gives the shared rules on record values: labels and ranks of attributions, labels of ports, and
 * canonical texts of addresses and names. The address functions go through ParseIP and have a
 * fixed answer for text it refuses: version 4, not routable, or the same text trimmed and
 * lower-cased.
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
    case Attribution::kNone:
      break;
  }
  return "none";
}

Attribution AttributionFromRank(std::int64_t rank) {
  // The range is checked on the full 64-bit number, because a cast alone would cut 258 down to 2
  // and read it as kReverseDns.
  if (rank < AttributionRank(Attribution::kReverseDns) ||
      rank > AttributionRank(Attribution::kDirectSni)) {
    return Attribution::kNone;
  }
  return static_cast<Attribution>(rank);
}

std::string_view GuessL7(std::uint16_t port, std::string_view proto) {
  switch (port) {
    case 22: return "ssh";
    case 53: return "dns";
    case 80:
    case 8080: return "http";
    case 123: return "ntp";
    // The comparison is exact, so "UDP" in capitals gives "https".
    case 443: return proto == kUDP ? "quic" : "https";
    case 465:
    case 587: return "smtps";
    case 853: return "dot";
    case 993: return "imaps";
    case 3478:
    case 5349: return "stun";
    default: return "";
  }
}

int IPVersion(std::string_view ip) {
  const auto addr = ParseIP(ip);
  if (!addr || addr->HasIPv4Form()) return 4;
  return ip.find(':') != std::string_view::npos ? 6 : 4;
}

bool IsRoutableRemote(std::string_view ip) {
  const auto addr = ParseIP(ip);
  // The argument is an IPAddress, so this calls the overload from ip.h and not itself.
  return addr && IsRoutableRemote(*addr);
}

std::string NormalizeIP(std::string_view ip) {
  // The text is parsed before it is trimmed, so an address with spaces around it takes the
  // fallback below.
  if (const auto addr = ParseIP(ip)) return addr->ToString();
  return ToLowerASCII(TrimSpace(ip));
}

std::string NormalizeFQDN(std::string_view name) {
  std::string out = ToLowerASCII(TrimSpace(name));
  // The dot goes before the length is checked, so a name of 253 characters plus a final dot is
  // kept.
  if (!out.empty() && out.back() == '.') out.pop_back();
  // Longer than any name DNS can carry: whatever sent it, it names nothing.
  if (out.size() > kMaxDomainLength) out.clear();
  return out;
}

}  // namespace vantrel::model
