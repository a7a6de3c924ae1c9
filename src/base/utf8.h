// UTF-8 decoding by the usual strict rules: overlong forms, surrogates and values past
// U+10FFFF are invalid and decode as one byte.
#ifndef VANTREL_BASE_UTF8_H_
#define VANTREL_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune = kReplacementChar;  // kReplacementChar when !valid
  std::size_t size = 0;              // bytes consumed: 1 for an invalid byte, 0 for empty input
  bool valid = false;
};

// Decodes the first character of `s`.
DecodedRune DecodeRune(std::string_view s);

// Number of characters in `s`, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of `rune` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t rune);

// The text as valid UTF-8: every byte that does not begin a valid character (by DecodeRune's
// rules) is replaced by U+FFFD, every valid character is kept, so text that is already valid
// comes back unchanged.
std::string ToValidUtf8(std::string_view s);

// True for characters that show as a visible glyph or as the ASCII space; false for control
// characters, other spaces, format characters (bidirectional controls, zero-width marks,
// byte-order mark), line and paragraph separators, private-use and non-characters.
bool IsPrintableRune(char32_t rune);

}  // namespace vantrel

#endif  // VANTREL_BASE_UTF8_H_
