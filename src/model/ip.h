// IP addresses: the one address value of the program, and the parsing of address texts.
#ifndef VANTREL_MODEL_IP_H_
#define VANTREL_MODEL_IP_H_

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace vantrel::model {

enum class IPFamily : std::uint8_t { kIPv4 = 4, kIPv6 = 6 };

// An address as 16 network-order bytes; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
// The family is that of the bytes: an IPv4 packet's address and the same peer as an IPv6
// socket sees it (mapped) are one value, so tables keyed by addresses match them up. Values
// compare and hash by their bytes; text is made only where a record leaves the collector.
struct IPAddress {
  constexpr IPAddress() = default;
  constexpr explicit IPAddress(const std::array<std::uint8_t, 16>& raw) : bytes(raw) {}
  // Text is read by ParseIP; without this a string literal would silently fill the bytes.
  IPAddress(const char*) = delete;

  std::array<std::uint8_t, 16> bytes{};

  // kIPv4 for IPv4 and IPv4-mapped IPv6 addresses.
  IPFamily Family() const { return HasIPv4Form() ? IPFamily::kIPv4 : IPFamily::kIPv6; }
  // True for IPv4 and IPv4-mapped IPv6.
  bool HasIPv4Form() const;
  // Dotted decimal for the IPv4 form, else the RFC 5952 text.
  std::string ToString() const;
  bool operator==(const IPAddress&) const = default;
};

// Parses exactly a dotted-decimal IPv4 address (no leading zeros) or an RFC 4291 IPv6 text,
// with an optional final dotted-decimal part. No zone, brackets, port or white space.
std::optional<IPAddress> ParseIP(std::string_view text);

// Builds an address from raw network-order bytes: 4 of them (IPv4) or 16 (IPv6). Any other
// count gives the unspecified address ::.
IPAddress IPFromBytes(std::span<const std::uint8_t> raw);

// False for loopback, unspecified, link-local unicast and link-local multicast addresses;
// true for every other address.
bool IsRoutableRemote(const IPAddress& address);

}  // namespace vantrel::model

// The one hash of an address; keys that hold one fold their other fields in with HashMix.
template <>
struct std::hash<vantrel::model::IPAddress> {
  std::size_t operator()(const vantrel::model::IPAddress& a) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, a.bytes.data(), 8);
    std::memcpy(&low, a.bytes.data() + 8, 8);
    return vantrel::HashMix(vantrel::HashMix(0, high), low);
  }
};

// An address in a format string is its text.
template <>
struct fmt::formatter<vantrel::model::IPAddress> : fmt::formatter<std::string_view> {
  auto format(const vantrel::model::IPAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};

#endif  // VANTREL_MODEL_IP_H_
