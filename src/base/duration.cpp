/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing takes off the
 * sign, then adds up number-and-unit terms as an unsigned magnitude and applies the sign last.
 * Formatting also works on the magnitude, but builds its text from the right, from the unit suffix
 * back to the largest part. Neither direction keeps state between calls.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace vantrel {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Names are compared whole, so "m" and "ms" cannot be confused and the order of entries does not
// matter. The two micro signs look alike but differ in their bytes.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs, MICRO SIGN
    {"\xCE\xBCs", 1'000},  // μs, GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
    {"d", 86'400'000'000'000},  // a day of 24 hours
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into `value`; false on overflow past 2^63.
bool ReadInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && IsDigit(s.front())) {
    const std::uint64_t digit = static_cast<std::uint64_t>(s.front() - '0');
    // This test keeps the multiplication within 64 bits; the one after it catches the last digit.
    // From 922337203685477580, a next digit of 8 gives exactly 2^63 and passes, while 9 fails.
    if (value > (std::uint64_t{1} << 63) / 10) return false;
    value = value * 10 + digit;
    if (value > (std::uint64_t{1} << 63)) return false;
    s.remove_prefix(1);
  }
  return true;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "invalid duration {}", Quote(text)));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are accepted here too, while a lone sign leaves an
  // empty text and fails below.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s.front()) && s.front() != '.') return invalid();

    std::uint64_t whole = 0;
    // ReadInt succeeds with 0 when there are no digits, so only the change in length tells "0.5s"
    // from ".5s".
    const std::size_t before = s.size();
    if (!ReadInt(s, whole)) return invalid();
    const bool had_whole = s.size() != before;

    // Fraction digits beyond what fits are dropped; they cannot matter below a nanosecond
    // once multiplied by the largest unit.
    std::uint64_t frac = 0;
    // Holds ten to the power of the fraction digits kept: "1.25s" gives frac 25 and scale 100,
    // hence 25 * (1e9 / 100) = 250000000 ns on top of the whole second.
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s.front())) {
        had_frac = true;
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<std::uint64_t>(s.front() - '0');
          scale *= 10;
        }
        // Dropped digits are still consumed, or they would be taken for the start of the next
        // term.
        s.remove_prefix(1);
      }
    }
    if (!had_whole && !had_frac) return invalid();

    // The unit runs to the next digit or dot, so a stray space or sign becomes part of it: "1s "
    // has the unknown unit "s ". In "1.2.3s" the second dot follows directly, which leaves the
    // unit empty.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    if (unit_text.empty()) {
      return Fail(MakeError(ErrorCode::kInvalidArgument, "missing unit in duration {}", Quote(text)));
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_text) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(MakeError(ErrorCode::kInvalidArgument, "unknown unit {} in duration {}",
                            Quote(unit_text), Quote(text)));
    }

    // Dividing first keeps the product from overflowing. For hours the limit is 2562047, so
    // "2562048h" fails here.
    if (whole > (std::uint64_t{1} << 63) / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // The cast truncates, so "0.5ns" adds nothing.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit->nanos) / scale));
    }
    if (value > (std::uint64_t{1} << 63)) return invalid();
    total += value;
    if (total > (std::uint64_t{1} << 63)) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only with a minus sign. It is negated in 128 bits because
  // its positive value does not fit in int64.
  if (negative) return Duration(static_cast<std::int64_t>(-static_cast<__int128>(total)));
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Appends `v` / 10^prec with `prec` decimals, trailing zeros (and a bare dot) dropped.
void AppendFraction(std::string& out, std::uint64_t v, int prec, std::uint64_t& whole) {
  std::string digits;
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    printing = printing || digit != '0';
    if (printing) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  whole = v;
  if (!digits.empty()) out = "." + digits + out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // The smallest int64 has no positive counterpart, so it is negated in 128 bits.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(static_cast<__int128>(n)))
                             : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    std::uint64_t whole = u;
    if (prec > 0) AppendFraction(out, u, prec, whole);
    out = std::to_string(whole) + out;
  } else {
    out = "s";
    std::uint64_t seconds = 0;
    AppendFraction(out, u, 9, seconds);
    // From one second up, the seconds are printed even when zero, as in "5m0s". Hours are the
    // largest unit and are not reduced, so seven days print as "168h0m0s".
    out = std::to_string(seconds % 60) + out;
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      const std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace vantrel
