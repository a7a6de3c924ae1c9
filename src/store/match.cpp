// Destination filters: the patterns a person writes, their SQL over a usage row u with its
// endpoint e and domain d, and the same rule applied to records read elsewhere.
#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/strings.h"
#include "model/ip.h"
#include "store/query.h"
#include "store/read_rows.h"

namespace vantrel::store {
namespace {

// `text` with LIKE's wildcards and escape taken literally.
std::string LikeEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The backslash is escaped along with the wildcards because the clauses name it in ESCAPE;
    // `5%_a` becomes `5\%\_a` and matches only itself.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A block of addresses: those that share the first `bits` bits of `base`. Bits of `base` past that
// count may be set, since NetworkOf keeps the address as written and Inside never looks at them.
struct Network {
  model::IPAddress base;
  int bits = 0;  // of the 128 of the address as held (an IPv4 network's 96 leading bits are fixed)
};

// The network of ADDRESS/BITS; nullopt for anything else.
std::optional<Network> NetworkOf(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto base = model::ParseIP(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  // The text after the slash must be a number to its last character and at most three characters
  // long, so "8x" and an empty count are refused.
  int bits = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (!base || digits.empty() || digits.size() > 3 || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  const bool v4 = base->HasIPv4Form() && text.substr(0, slash).find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return Network{.base = *base, .bits = bits + (v4 ? 96 : 0)};
}

// Compares bit by bit from the top of the first byte: bit 19 is in byte 2 under mask 0x10. A count
// of 0 compares nothing, so each address is inside.
bool Inside(const model::IPAddress& address, const Network& net) {
  for (int i = 0; i < net.bits; ++i) {
    const int byte = i / 8;
    const auto mask = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if ((address.bytes[byte] & mask) != (net.base.bytes[byte] & mask)) return false;
  }
  return true;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The sizes are compared first, since their unsigned difference would wrap around for a text
  // shorter than `end`.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The number of an autonomous system written in decimal, 1 to 2^32 - 1; nullopt otherwise.
std::optional<std::int64_t> ASNOf(std::string_view digits) {
  // 64 bits hold any ten digits, so a number such as 4294967296 is parsed whole and then refused
  // by the range test instead of overflowing.
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.size() > 10 || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || n < 1 || n > 4294967295) {
    return std::nullopt;
  }
  return n;
}

// The address that `text` is, as endpoints store it; nullopt for a name.
std::optional<std::string> AddressOf(std::string_view text) {
  // Parsing and printing again gives the different spellings of one address the same text, which
  // lets callers compare addresses as strings.
  const auto address = model::ParseIP(text);
  if (!address) return std::nullopt;
  return address->ToString();
}

Error BadPattern(std::string_view text, std::string_view what) {
  return MakeError(ErrorCode::kInvalidArgument, "domain pattern {} is {}", Quote(text), what);
}

}  // namespace

// The tests run from the most telling mark to the least: a slash means a network, then "as:" a
// number, then "*." the names below one, and the rest is a target. A text that shows a mark but
// does not fit its form is an error, and is not tried as a name.
Result<DestinationMatch> ParseDomainPattern(std::string_view text) {
  if (text.empty()) return Fail(BadPattern(text, "empty"));
  if (text.find('/') != std::string_view::npos) {
    if (!NetworkOf(text)) {
      return Fail(
          BadPattern(text, "not a network ADDRESS/BITS (up to 32 bits for IPv4, 128 for IPv6)"));
    }
    // The network is kept as written; MatchValue and Keeps parse it again with NetworkOf.
    return DestinationMatch{.kind = DestinationMatch::Kind::kNetwork, .text = std::string(text)};
  }
  const std::string lower = ToLowerASCII(text);
  if (lower.starts_with("as:")) {
    if (!ASNOf(lower.substr(3))) {
      return Fail(BadPattern(text, "not an autonomous system as:NUMBER (1 to 4294967295)"));
    }
    return DestinationMatch{.kind = DestinationMatch::Kind::kASN, .text = lower.substr(3)};
  }
  // A view into `lower`, which has to live until the return copies the name out. "*.Example.COM"
  // ends as kUnder with "example.com".
  std::string_view name = lower;
  DestinationMatch::Kind kind = DestinationMatch::Kind::kTarget;
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
    kind = DestinationMatch::Kind::kUnder;
  }
  // A star is accepted only as the leading "*."; "a.*.b" and a bare "*." are both refused here.
  if (name.empty() || name.find('*') != std::string_view::npos) {
    return Fail(BadPattern(text, "not a name, *.NAME, an address or a network"));
  }
  return DestinationMatch{.kind = kind, .text = std::string(name)};
}

// Gives a condition to append to a WHERE that already has one, or empty text for no filter. The
// pattern itself is never put in the SQL: it is bound at kMatchParam, in the form MatchValue makes
// for the same kind. kContains needs e and d joined and kUnder needs d; the other kinds use u
// alone.
std::string MatchSql(const std::optional<DestinationMatch>& match) {
  if (!match) return {};
  switch (match->kind) {
    case DestinationMatch::Kind::kContains:
      // An empty search text would match by '%%', which drops rows whose columns are all NULL, so
      // it adds no condition at all.
      if (match->text.empty()) return {};
      return fmt::format(
          " AND (d.fqdn LIKE ?{0} ESCAPE '\\' OR d.registrable_domain LIKE ?{0} ESCAPE '\\' "
          "OR e.ip_address LIKE ?{0} ESCAPE '\\')",
          kMatchParam);
    case DestinationMatch::Kind::kTarget:
      // Names are stored in lower case and addresses in one form; an address is never a name,
      // so each is one lookup through its indexes (an OR of both would read every row).
      if (AddressOf(match->text)) {
        return fmt::format(
            " AND (u.endpoint_id IN (SELECT endpoint_id FROM endpoint WHERE ip_address = ?{}))",
            kMatchParam);
      }
      return fmt::format(
          " AND (u.domain_id IN (SELECT domain_id FROM domain WHERE fqdn = ?{0} "
          "UNION SELECT domain_id FROM domain WHERE registrable_domain = ?{0}))",
          kMatchParam);
    case DestinationMatch::Kind::kASN:
      return fmt::format(
          " AND (u.endpoint_id IN (SELECT endpoint_id FROM endpoint WHERE asn = ?{}))",
          kMatchParam);
    case DestinationMatch::Kind::kUnder:
      return fmt::format(" AND (d.fqdn LIKE ?{} ESCAPE '\\')", kMatchParam);
    case DestinationMatch::Kind::kNetwork:
      // The network's addresses are found by MatchValue: text cannot be compared by bits.
      return fmt::format(" AND (u.endpoint_id IN (SELECT value FROM json_each(?{})))", kMatchParam);
  }
  return {};
}

// Differs from MatchSql for kUnder only, where it picks the domain ids in a subquery and so needs
// no join to d. The parameter and its value are the same, so MatchValue serves both forms.
std::string MatchSqlOfAllRows(const std::optional<DestinationMatch>& match) {
  if (!match || match->kind != DestinationMatch::Kind::kUnder) return MatchSql(match);
  return fmt::format(
      " AND (u.domain_id IN (SELECT domain_id FROM domain WHERE fqdn LIKE ?{} ESCAPE '\\'))",
      kMatchParam);
}

// The result belongs to the clause of the same match, and is empty when there is no clause. Only a
// network reads the database.
Result<std::string> MatchValue(sqlite3* db, const std::optional<DestinationMatch>& match) {
  if (MatchSql(match).empty()) return std::string();
  switch (match->kind) {
    case DestinationMatch::Kind::kContains:
      return fmt::format("%{}%", LikeEscaped(match->text));
    case DestinationMatch::Kind::kTarget:
      return AddressOf(match->text).value_or(ToLowerASCII(match->text));
    case DestinationMatch::Kind::kASN:
      return match->text;
    case DestinationMatch::Kind::kUnder:
      // The dot after the wildcard keeps the name itself out: "%.example.com" matches
      // "a.example.com" but neither "example.com" nor "notexample.com".
      return fmt::format("%.{}", LikeEscaped(ToLowerASCII(match->text)));
    case DestinationMatch::Kind::kNetwork:
      break;
  }
  // Reads the whole endpoint table and tests each address, giving a JSON array of ids for
  // json_each. The list is fixed at this call, so endpoints added later are not in it. With no
  // match it is "[]", which keeps no row.
  const auto net = NetworkOf(match->text);
  std::string ids = "[";
  if (net) {
    Statement stmt = TRY(Statement::Prepare(db, "SELECT endpoint_id, ip_address FROM endpoint"));
    TRY(EachRow(stmt, [&] {
      const auto address = model::ParseIP(stmt.ColumnText(1));
      if (!address || !Inside(*address, *net)) return;
      // A length above 1 means an id already follows the bracket, so ids 3 and 7 give "[3,7]".
      ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", stmt.ColumnInt64(0));
    }));
  }
  return ids + "]";
}

// `value` has to be MatchValue's for the match whose clause is in the statement, since one
// parameter carries a LIKE pattern, a name, a number or a JSON array depending on the kind.
void BindMatch(Statement& stmt, std::string_view value) { BindIfUsed(stmt, kMatchParam, value); }

// Has to agree with MatchSql and MatchValue, so a change to a kind's rule is needed in both
// places. Names are put in lower case on both sides here, and text is searched as it stands, with
// no LIKE escapes.
bool Keeps(const std::optional<DestinationMatch>& match, const Destination& dest) {
  if (!match) return true;
  const std::string text = ToLowerASCII(match->text);
  const auto has = [&](std::string_view field) {
    return ToLowerASCII(field).find(text) != std::string::npos;
  };
  switch (match->kind) {
    case DestinationMatch::Kind::kContains:
      return text.empty() || has(dest.domain) || has(dest.registrable_domain) || has(dest.ip);
    case DestinationMatch::Kind::kTarget:
      // A pattern that is an address is settled by the address alone, as in the SQL; `dest.ip` is
      // compared as text and so has to be in ToString's form.
      if (const auto address = AddressOf(text)) return dest.ip == *address;
      return ToLowerASCII(dest.domain) == text || ToLowerASCII(dest.registrable_domain) == text;
    case DestinationMatch::Kind::kASN:
      // A destination with number 0 matches no pattern, as ParseDomainPattern accepts numbers from
      // 1.
      return dest.asn != 0 && std::to_string(dest.asn) == match->text;
    case DestinationMatch::Kind::kUnder:
      return EndsWith(ToLowerASCII(dest.domain), "." + text);
    case DestinationMatch::Kind::kNetwork:
      break;
  }
  // Both sides have to parse; a destination whose address does not is left out, as MatchValue does
  // with endpoints.
  const auto net = NetworkOf(match->text);
  const auto address = model::ParseIP(dest.ip);
  return net && address && Inside(*address, *net);
}

}  // namespace vantrel::store
