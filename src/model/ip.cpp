/*
 * Turns address texts and raw bytes into 16-byte values and back, and tells which addresses are
 * routable. ParseIP picks a parser by whether the text holds a colon. Dotted text and four raw
 * bytes get the mapped prefix in front, so they equal the same address written as ::ffff:a.b.c.d.
 * ToString and IsRoutableRemote look for that prefix first and, when it is there, work on the last
 * four bytes alone.
 */
#include "model/ip.h"

#include <fmt/format.h>

#include <cstring>

namespace vantrel::model {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Bytes are written as they are read, so out may be partly filled when this returns false; the
// callers then give up the whole address.
bool ParseIPv4(std::string_view s, std::uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    // The scan may take a fourth digit so that "1234" ends with n at 4 and is refused below; value
    // stays under 10000 and cannot overflow.
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255) return false;
    if (n > 1 && s[0] == '0') return false;  // leading zeros are ambiguous (octal)
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  // Text left after the fourth part, such as a port or a fifth part, makes the address invalid.
  return s.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are gathered in a local buffer and out is written only on success. For "2001:db8::1" the
// buffer holds 2001 0db8 0001, with filled at 6 and ellipsis at 4; the last 2 bytes then move to
// the end of out and the 10 between stay zero.
bool ParseIPv6(std::string_view s, std::uint8_t out[16]) {
  std::uint8_t bytes[16] = {};
  int filled = 0;      // bytes written so far
  int ellipsis = -1;   // byte index where "::" stood
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (!s.empty()) {
    // A final dotted-decimal part takes the last four bytes.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && HexValue(s[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexValue(s[n]));
      ++n;
      if (n > 4) return false;
    }
    if (n < s.size() && s[n] == '.') {
      // Without "::" the dotted part must start exactly at byte 12; with it, four bytes must still
      // fit.
      if (filled > 12 || (ellipsis < 0 && filled != 12)) return false;
      // The digits scanned as hexadecimal were not removed from s, so the dotted part is read
      // again from its first digit. ParseIPv4 also demands that the text ends with it.
      if (!ParseIPv4(s, bytes + filled)) return false;
      filled += 4;
      s = {};
      break;
    }
    // Reached by a single leading colon, by ":::" and by any character that is no hexadecimal
    // digit.
    if (n == 0) return false;
    // Stops a ninth group before it would be written past the end of the buffer.
    if (filled > 14) return false;
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value & 0xff);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == ':') {
      if (ellipsis >= 0) return false;  // only one "::"
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (filled == 16) return false;  // "::" must stand for at least one group
    const int tail = filled - ellipsis;
    std::memset(out, 0, 16);
    std::memcpy(out, bytes, static_cast<std::size_t>(ellipsis));
    std::memcpy(out + 16 - tail, bytes + ellipsis, static_cast<std::size_t>(tail));
    return true;
  }
  if (filled != 16) return false;
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

bool IPAddress::HasIPv4Form() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::string IPAddress::ToString() const {
  if (HasIPv4Form()) {
    // Dotted decimal by hand: every flow that leaves the capture makes one.
    char text[16];
    std::size_t n = 0;
    for (int i = 12; i < 16; ++i) {
      const unsigned v = bytes[i];
      if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
      // The test is on v and not on the digit, so 105 keeps its middle zero.
      if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
      text[n++] = static_cast<char>('0' + v % 10);
      if (i < 15) text[n++] = '.';
    }
    return std::string(text, n);
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  // For 2001:db8:0:0:1:0:0:1 the run at index 2 has length 2: "::" is added, i moves on to 4, and
  // that group adds no colon of its own because the text already ends in one.
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress addr;
  if (text.find(':') == std::string_view::npos) {
    std::memcpy(addr.bytes.data(), kMappedPrefix, 12);
    if (!ParseIPv4(text, addr.bytes.data() + 12)) return std::nullopt;
    return addr;
  }
  if (!ParseIPv6(text, addr.bytes.data())) return std::nullopt;
  return addr;
}

IPAddress IPFromBytes(std::span<const std::uint8_t> raw) {
  IPAddress addr;
  if (raw.size() == 4) {
    std::memcpy(addr.bytes.data(), kMappedPrefix, 12);
    std::memcpy(addr.bytes.data() + 12, raw.data(), 4);
  } else if (raw.size() == 16) {
    std::memcpy(addr.bytes.data(), raw.data(), 16);
  }
  return addr;
}

bool IsRoutableRemote(const IPAddress& address) {
  const auto& b = address.bytes;
  if (address.HasIPv4Form()) {
    if (b[12] == 127) return false;                                          // loopback
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) return false;  // unspecified
    if (b[12] == 169 && b[13] == 254) return false;                          // link-local
    if (b[12] == 224 && b[13] == 0 && b[14] == 0) return false;              // link-local multicast
    return true;
  }
  bool zero_through_14 = true;
  for (int i = 0; i < 15; ++i) zero_through_14 = zero_through_14 && b[i] == 0;
  if (zero_through_14 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;          // fe80::/10
  // Only the low four bits, the scope, are compared; the flag bits are ignored, so ff12::1 is
  // refused like ff02::fb.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;          // link-local multicast
  return true;
}

}  // namespace vantrel::model
