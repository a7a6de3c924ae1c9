// Parsing of IP address texts, shared by the model's address rules.
#ifndef VANTREL_MODEL_IP_H_
#define VANTREL_MODEL_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::model {

// An address as 16 bytes; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v6_text = false;  // parsed from an IPv6 text (mapped or not)

  // True for IPv4 and IPv4-mapped IPv6.
  bool HasIPv4Form() const;
  std::string ToString() const;
};

// Parses exactly a dotted-decimal IPv4 address (no leading zeros) or an RFC 4291 IPv6 text,
// with an optional final dotted-decimal part. No zone, brackets, port or white space.
std::optional<IPAddress> ParseIP(std::string_view text);

// Builds an address from raw network-order bytes (4 or 16 of them).
IPAddress IPFromBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace vantrel::model

#endif  // VANTREL_MODEL_IP_H_
