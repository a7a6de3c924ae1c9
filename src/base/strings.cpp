/*
 * Turns text into an escaped form and reads the quoted form back. One loop does the escaping for
 * quoted text and for terminal output: it decodes a character at a time and either copies it or
 * writes an escape, and a flag decides whether quotes and backslashes are special too. The reader
 * undoes those escapes with the same letter table, so quoting and then reading returns the
 * original bytes, even invalid UTF-8. Trimming and lower-casing work byte by byte on ASCII alone.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace vantrel {
namespace {

// The control characters written as a backslash and a letter, and the letters.
constexpr std::array<std::pair<char, char>, 7> kLetterEscapes = {
    {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}}};

// The letter that escapes `r`; 0 for none.
char EscapeLetter(char32_t r) {
  for (const auto& [c, letter] : kLetterEscapes) {
    if (r == static_cast<unsigned char>(c)) return letter;
  }
  return 0;
}

// The character a backslash and `letter` stand for; 0 for none.
char EscapedBy(char letter) {
  // The table holds no NUL, so 0 is free to mean "no such escape".
  for (const auto& [c, l] : kLetterEscapes) {
    if (letter == l) return c;
  }
  return 0;
}

// Reads `count` hex digits from the front of `s`.
std::optional<std::uint32_t> TakeHex(std::string_view& s, std::size_t count) {
  if (s.size() < count) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + count, value, 16);
  // from_chars stops without an error at the first character that is not a hex digit: "4g" gives 4
  // with `end` one short. Comparing `end` catches that, and `s` has not moved yet.
  if (ec != std::errc() || end != s.data() + count) return std::nullopt;
  s.remove_prefix(count);
  return value;
}

void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Saved before the prefix goes. An invalid byte has size 1, so each bad byte gets its own
    // \xNN.
    const auto byte = static_cast<unsigned char>(s[0]);
    s.remove_prefix(d.size);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", byte);
      continue;
    }
    const char32_t r = d.rune;
    if (quoting && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintableRune(r)) {
      AppendRune(out, r);
      continue;
    }
    // Tried before the range test below, since a newline is also under 0x20 and would come out as
    // \x0a.
    if (const char letter = EscapeLetter(r); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      // C1 controls belong here, not under \x, because the reader turns \xNN into one raw byte:
      // U+009B is C2 9B in UTF-8, while \x9b would come back as 9B alone.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, /*quoting=*/true);
  out.push_back('"');
  return out;
}

Result<std::string> TakeQuoted(std::string_view& s, std::string_view what) {
  const auto bad = [what](std::string_view problem) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "{} quoted {}", problem, what));
  };
  // Reading goes on in a copy, so a failure leaves `s` where it was. `s` must not be empty, or
  // substr throws.
  std::string_view rest = s.substr(1);  // past the opening quote
  std::string out;
  while (true) {
    if (rest.empty()) return bad("unterminated");
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (rest.empty()) return bad("unterminated");
    const char e = rest.front();
    rest.remove_prefix(1);
    if (e == '"' || e == '\\') {
      out.push_back(e);
    } else if (const char escaped = EscapedBy(e); escaped != 0) {
      out.push_back(escaped);
    } else if (e == 'x') {
      const std::optional<std::uint32_t> byte = TakeHex(rest, 2);
      if (!byte) return bad("bad \\x escape in");
      out.push_back(static_cast<char>(*byte));
    } else if (e == 'u' || e == 'U') {
      const std::optional<std::uint32_t> rune = TakeHex(rest, e == 'u' ? 4 : 8);
      // AppendRune encodes whatever number it gets, so surrogates and values past U+10FFFF have to
      // stop here.
      if (!rune || *rune > 0x10FFFF || (*rune >= 0xD800 && *rune <= 0xDFFF)) {
        return bad(fmt::format("bad \\{} escape in", e));
      }
      AppendRune(out, static_cast<char32_t>(*rune));
    } else {
      return bad(fmt::format("unknown escape {} in", Quote(std::string{'\\', e})));
    }
  }
  s = rest;
  return out;
}

std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, /*quoting=*/false);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string QuoteCut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return Quote(s);
  // s[end] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so it moves back: for 61 C3 A9 and a limit of 2, s[2] is A9, `end` becomes 1 and
  // only "a" is kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string quoted = Quote(s.substr(0, end));
  quoted.insert(quoted.size() - 1, "\u2026");
  return quoted;
}

}  // namespace vantrel
