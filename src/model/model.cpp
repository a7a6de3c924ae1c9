#include "model/model.h"

#include "base/strings.h"
#include "model/ip.h"

namespace vantrel::model {

std::string_view AttributionLabel(Attribution attribution) {
  switch (attribution) {
    case Attribution::kDirectSni: return "direct_sni";
    case Attribution::kDirectHttpHost: return "direct_http_host";
    case Attribution::kDnsCorrelated: return "dns_correlated";
    case Attribution::kReverseDns: return "reverse_dns";
    case Attribution::kNone: break;
  }
  return "none";
}

Attribution AttributionFromRank(std::int64_t rank) {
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
  if (!addr) return false;
  const auto& b = addr->bytes;
  if (addr->HasIPv4Form()) {
    if (b[12] == 127) return false;                                    // loopback
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) return false;  // unspecified
    if (b[12] == 169 && b[13] == 254) return false;                    // link-local
    if (b[12] == 224 && b[13] == 0 && b[14] == 0) return false;        // link-local multicast
    return true;
  }
  bool zero_through_14 = true;
  for (int i = 0; i < 15; ++i) zero_through_14 = zero_through_14 && b[i] == 0;
  if (zero_through_14 && (b[15] == 0 || b[15] == 1)) return false;     // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;             // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;             // link-local multicast
  return true;
}

std::string NormalizeIP(std::string_view ip) {
  if (const auto addr = ParseIP(ip)) return addr->ToString();
  return ToLowerASCII(TrimSpace(ip));
}

std::string NormalizeFQDN(std::string_view name) {
  std::string out = ToLowerASCII(TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  // Longer than any name DNS can carry: whatever sent it, it names nothing.
  if (out.size() > kMaxDomainLength) out.clear();
  return out;
}

}  // namespace vantrel::model
