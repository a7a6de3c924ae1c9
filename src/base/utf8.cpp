/*
 * Decodes, encodes and classifies UTF-8 characters. The decoder is the base: counting and
 * repairing text both call it in a loop and step forward by the size it reports, which is at least
 * 1 for non-empty input, so the loops end. The encoder does no checking of its own and relies on
 * callers to pass valid values.
 */
#include "base/utf8.h"

namespace vantrel {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t rune;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and leads above
  // F4 because they would pass U+10FFFF. A stray continuation byte also ends in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  // Every failure consumes one byte, not the whole broken sequence, so the next call starts right
  // after the lead and a following ASCII character is not swallowed.
  if (s.size() - 1 < need) return {kReplacementChar, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    // Each continuation byte adds six bits: E2 80 94 goes 0x2, 0x80, 0x2014.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still carry a forbidden value: E0 80 AF gives 0x2F, below the three-byte
  // minimum of 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kReplacementChar, 1, false};
  }
  return {rune, need + 1, true};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

std::string ToValidUtf8(std::string_view s) {
  // The leading ASCII run is copied in one go; decoding starts at the first byte of 0x80 or more.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  std::string out(s.substr(0, i));
  s.remove_prefix(i);
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// The lead byte takes the top bits and each later byte six more: U+00E9 becomes C3 (0xC0 | 3) and
// A9 (0x80 | 0x29).
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;   // C0 controls and DEL
  if (r < 0x7F) return true;                  // printable ASCII, space included
  if (r <= 0xA0) return false;                // C1 controls and the no-break space
  if (r == 0x061C) return false;              // Arabic letter mark (a bidi control)
  if (r == 0xAD) return false;                // soft hyphen
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width marks, LRM/RLM
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi embeddings, narrow space
  if (r >= 0x205F && r <= 0x206F) return false;  // math space, invisible operators, bidi isolates
  if (r == 0x3000) return false;                 // ideographic space
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r == 0xFEFF) return false;                 // byte-order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both reduce to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xFFFE and U+xFFFF in every plane
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                // supplementary private use
  return r <= 0x10FFFF;
}

}  // namespace vantrel
