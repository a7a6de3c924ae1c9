/*
 * Turns a page position into a hex token and back. The bytes are a format number, the tag, the
 * side and then the key's values, each led by its type letter; EncodeCursor and DecodeCursor have
 * to agree on this order. A change to the layout needs a new kFormat, so that tokens already
 * handed out are refused and not misread.
 */
#include "store/page_cursor.h"

#include "base/bytes.h"

namespace vantrel::store {
namespace {

constexpr std::uint8_t kFormat = 1;

void PutU32(std::string& out, std::uint32_t v) {
  // Highest byte first: 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Refuses an odd length and any character outside 0-9 and a-f. Capitals are refused too, since
// EncodeCursor writes none.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string EncodeCursor(char tag, const PageCursor& cursor) {
  std::string raw;
  raw.push_back(static_cast<char>(kFormat));
  raw.push_back(tag);
  raw.push_back(static_cast<char>(cursor.side));
  for (const SortValue& v : cursor.key) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      raw.push_back('i');
      // Negative numbers travel as their two's complement bits, so -1 is eight ff bytes, and
      // DecodeCursor's cast back restores it.
      const auto u = static_cast<std::uint64_t>(*n);
      PutU32(raw, static_cast<std::uint32_t>(u >> 32));
      PutU32(raw, static_cast<std::uint32_t>(u));
    } else {
      const std::string& s = std::get<std::string>(v);
      raw.push_back('s');
      // The length goes before the text, so the text may hold any byte without ending the value
      // early. "ab" is written as 's', 00 00 00 02, 61 62.
      PutU32(raw, static_cast<std::uint32_t>(s.size()));
      raw += s;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(raw.size() * 2);
  for (const char c : raw) {
    // A plain char may be signed, and a byte above 127 would then give a negative index into kHex.
    const auto b = static_cast<unsigned char>(c);
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

std::optional<PageCursor> DecodeCursor(std::string_view token, char tag, std::string_view layout) {
  const auto raw = FromHex(token);
  if (!raw) return std::nullopt;
  ByteReader in{Bytes(*raw)};
  if (in.U8() != kFormat || in.U8() != static_cast<std::uint8_t>(tag)) return std::nullopt;
  PageCursor cursor;
  const auto side = in.U8();
  if (side == static_cast<std::uint8_t>(PageCursor::Side::kAfter)) {
    cursor.side = PageCursor::Side::kAfter;
  } else if (side == static_cast<std::uint8_t>(PageCursor::Side::kBefore)) {
    cursor.side = PageCursor::Side::kBefore;
  } else {
    return std::nullopt;
  }
  // A missing key is accepted on the kBefore side only, where it asks for the last page.
  if (in.AtEnd() && cursor.side == PageCursor::Side::kBefore) return cursor;
  for (const char type : layout) {
    // The type letter in the token has to be the one the layout expects at this place, so the
    // caller can rely on the type of each value.
    if (in.U8() != static_cast<std::uint8_t>(type)) return std::nullopt;
    if (type == 'i') {
      const auto v = in.U64();
      if (!v) return std::nullopt;
      cursor.key.emplace_back(static_cast<std::int64_t>(*v));
    } else {
      const auto n = in.U32();
      // The length comes from the token, so it is checked against the limit before any text is
      // taken.
      if (!n || *n > kMaxTextValue) return std::nullopt;
      const auto text = in.Take(*n);
      if (!text) return std::nullopt;
      cursor.key.emplace_back(std::string(text->begin(), text->end()));
    }
  }
  // Bytes left after the last value mean the key is longer than the layout.
  if (!in.AtEnd()) return std::nullopt;
  return cursor;
}

}  // namespace vantrel::store
