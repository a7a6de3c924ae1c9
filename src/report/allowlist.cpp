/*
 * Turns contacts into allowlist text and tells which contacts an allowlist leaves out. Writing
 * goes through FormatAllowlist, either to names lines, which the parser here reads back, or to an
 * nft table, which it does not read. Reading runs from Load to Read to Parse, which hands each
 * line to TakeHost and then TakeService; the order matters, since the first leaves the second its
 * input. CheckAllowlist then asks Allows about each contact. Names pass through NormalizeFQDN and
 * protocols through ToLowerASCII on both sides, so matching is plain comparison.
 */
#include "report/allowlist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <tuple>

#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "model/model.h"
#include "report/export.h"

namespace vantrel::report {
namespace {

// Shared by NamesEntry, which writes it, and TakeHost, which strips it. It stands outside the
// quotes of a quoted name, as in *."a b":443/tcp.
constexpr std::string_view kWildcardPrefix = "*.";

// Characters a name may hold without quotes. Everything else (spaces, '#', ':', quotes,
// control characters, non-ASCII) would be ambiguous in a line or unsafe on a terminal.
bool IsPlainNameChar(char c) {
  // Spelled-out ranges do not depend on the locale, and a non-ASCII byte fails them whether char
  // is signed or not.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsPlainNameChar(c)) return false;
  }
  return true;
}

// A name as an entry writes it: as it is when plain, else quoted so that one line stays one
// entry whatever bytes the name holds.
std::string NameText(std::string_view name) {
  return IsPlainName(name) ? std::string(name) : Quote(name);
}

// The address of a contact, or nothing when its text is no address.
std::optional<model::IPAddress> ContactAddress(const Contact& contact) {
  return model::ParseIP(TrimSpace(contact.ip));
}

// "192.0.2.1" or "[2001:db8::1]": the address as it stands before ":PORT".
std::string AddressText(const model::IPAddress& address) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port; TakeHost
  // refuses such an address without them.
  if (address.HasIPv4Form()) return address.ToString();
  return "[" + address.ToString() + "]";
}

// Compares exactly, so callers lower-case the protocol first.
bool IsKnownProtocol(std::string_view protocol) { return protocol == "tcp" || protocol == "udp"; }

// True for the domain itself and for names below it, at a label boundary only: a.example.com is
// under example.com because the character before the last 11 is a dot, while badexample.com has a
// 'd' there. The size test comes before the index, which would wrap around for a shorter name.
bool IsUnder(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

// The names-format line of a contact, or empty when it cannot have one.
std::string NamesEntry(const Contact& contact, bool group_domains) {
  // The domain is preferred, and the address serves only a contact without one. With port 443 and
  // TCP, api.example.com gives api.example.com:443/tcp, or *.example.com:443/tcp when grouped,
  // which also covers names that were not contacted; 2001:db8::1 without a domain gives
  // [2001:db8::1]:443/tcp.
  const std::string protocol = ToLowerASCII(contact.protocol);
  if (!IsKnownProtocol(protocol)) return {};
  std::string host;
  const std::string domain = model::NormalizeFQDN(contact.domain);
  if (!domain.empty()) {
    const std::string registrable = model::NormalizeFQDN(contact.registrable_domain);
    // A registrable domain the name is not under would give a wildcard that does not match
    // the name it stands for; the name is kept then.
    if (group_domains && !registrable.empty() && IsUnder(domain, registrable)) {
      host = std::string(kWildcardPrefix) + NameText(registrable);
    } else {
      host = NameText(domain);
    }
  } else {
    const std::optional<model::IPAddress> address = ContactAddress(contact);
    if (!address) return {};
    host = AddressText(*address);
  }
  return fmt::format("{}:{}/{}", host, contact.port, protocol);
}

std::string FormatNames(const std::vector<Contact>& contacts, bool group_domains) {
  // The set sorts the lines and merges equal ones, so the text does not depend on the order of the
  // contacts, and grouped names sharing a port and protocol become one line.
  std::set<std::string> lines;
  for (const Contact& contact : contacts) {
    std::string line = NamesEntry(contact, group_domains);
    if (!line.empty()) lines.insert(std::move(line));
  }
  std::string out =
      "# written by vantrel: HOST:PORT/PROTO a line; *.DOMAIN matches DOMAIN and every name "
      "under it\n";
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

using Service = std::tuple<std::array<std::uint8_t, 16>, std::string, std::uint16_t>;

void AppendSet(std::string& out, std::string_view name, std::string_view type,
               const std::vector<std::string>& elements) {
  // An empty set is still declared, just without the elements clause, so that a rule naming it
  // finds it even when no such address was contacted.
  out += fmt::format("  set {} {{\n    type {}\n", name, type);
  if (!elements.empty()) {
    out += "    elements = {\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      out += fmt::format("      {}{}\n", elements[i], i + 1 < elements.size() ? "," : "");
    }
    out += "    }\n";
  }
  out += "  }\n";
}

// Works from addresses alone: domains play no part, and a contact without a readable address or
// with a protocol other than tcp and udp is left out. One address contacted on tcp ports 80 and
// 443 gives one element in the address set and two in the services set.
std::string FormatNft(const std::vector<Contact>& contacts) {
  // Keyed by the address bytes, so the elements come in numeric order.
  std::set<std::array<std::uint8_t, 16>> addresses;
  std::set<Service> services;
  for (const Contact& contact : contacts) {
    const std::string protocol = ToLowerASCII(contact.protocol);
    const std::optional<model::IPAddress> address = ContactAddress(contact);
    if (!address || !IsKnownProtocol(protocol)) continue;
    addresses.insert(address->bytes);
    services.emplace(address->bytes, protocol, contact.port);
  }
  std::vector<std::string> v4, v6, v4_services, v6_services;
  for (const auto& bytes : addresses) {
    const model::IPAddress address{bytes};
    (address.HasIPv4Form() ? v4 : v6).push_back(address.ToString());
  }
  // The order address, protocol, port must agree with the set types declared below and with the
  // match expression in the header text.
  for (const auto& [bytes, protocol, port] : services) {
    const model::IPAddress address{bytes};
    (address.HasIPv4Form() ? v4_services : v6_services)
        .push_back(fmt::format("{} . {} . {}", address.ToString(), protocol, port));
  }
  std::string out =
      "# written by vantrel: the addresses contacted, for nft -f; match them with\n"
      "#   ip daddr @v4 / ip6 daddr @v6, or with protocol and port\n"
      "#   ip daddr . meta l4proto . th dport @v4_services (ip6 daddr ... @v6_services)\n"
      "table inet vantrel_allowlist {\n";
  AppendSet(out, "v4", "ipv4_addr", v4);
  AppendSet(out, "v6", "ipv6_addr", v6);
  AppendSet(out, "v4_services", "ipv4_addr . inet_proto . inet_service", v4_services);
  AppendSet(out, "v6_services", "ipv6_addr . inet_proto . inet_service", v6_services);
  out += "}\n";
  return out;
}

// Carries only what is wrong with the entry; Parse puts the source and line number around it.
Error BadEntry(std::string what) { return Error(std::move(what), ErrorCode::kInvalidArgument); }

// Fills in the name of a name or wildcard entry, or fails.
Status SetName(AllowEntry& entry, std::string_view raw) {
  // Stored in the form Allows gives a contact's domain, since Matches compares the two directly.
  // An empty result is an error, so no name or wildcard entry is left with an empty name.
  entry.name = model::NormalizeFQDN(raw);
  if (entry.name.empty()) {
    return Fail(BadEntry(raw.empty() ? "empty name"
                                     : fmt::format("name {} is longer than {} characters",
                                                   QuoteCut(raw, kMaxQuotedInError),
                                                   model::kMaxDomainLength)));
  }
  return Ok();
}

// Reads the host of an entry (a name, a wildcard or an address) from the front of `s`,
// leaving ":PORT/PROTO" and what follows it.
Result<AllowEntry> TakeHost(std::string_view& s) {
  AllowEntry entry;
  // Works on a copy: `s` moves on only when a host was read, and is untouched on an error.
  std::string_view rest = s;
  if (rest.starts_with(kWildcardPrefix)) {
    entry.kind = AllowEntry::Kind::kWildcard;
    rest.remove_prefix(kWildcardPrefix.size());
  }
  if (rest.starts_with('"')) {
    const std::string raw = TRY(TakeQuoted(rest, "name"));
    TRY(SetName(entry, raw));
    s = rest;
    return entry;
  }
  if (entry.kind == AllowEntry::Kind::kName && rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(BadEntry("missing ] after the address"));
    // The '[' is at index 0, so `close` is at least 1 and the length cannot wrap around.
    const std::string_view text = rest.substr(1, close - 1);
    const std::optional<model::IPAddress> address = model::ParseIP(text);
    if (!address)
      return Fail(BadEntry(fmt::format("bad address {}", QuoteCut(text, kMaxQuotedInError))));
    entry.kind = AllowEntry::Kind::kAddress;
    entry.address = *address;
    s = rest.substr(close + 1);
    return entry;
  }
  // The host runs to the last ':' of the first word, so that an IPv6 address without brackets
  // is seen whole and can be named in the error; a host with white space in it runs to the
  // first ':' of the line, so that the error names all of it.
  const std::string_view uncommented = rest.substr(0, rest.find('#'));
  // For 2001:db8::1:443/tcp the last colon leaves the host 2001:db8::1, which the bracket error
  // below can name. For "my host:80/tcp" the first word has no colon, so the search widens to the
  // line and the bad-name error shows "my host".
  std::string_view token = uncommented.substr(0, uncommented.find_first_of(" \t"));
  std::size_t colon = token.rfind(':');
  if (colon == std::string_view::npos) {
    colon = uncommented.find(':');
    if (colon == std::string_view::npos) return Fail(BadEntry("missing :PORT/PROTO"));
    token = uncommented;
  }
  const std::string_view host = token.substr(0, colon);
  const std::optional<model::IPAddress> address = model::ParseIP(host);
  if (address && entry.kind == AllowEntry::Kind::kName) {
    if (!address->HasIPv4Form() || host.find(':') != std::string_view::npos) {
      return Fail(BadEntry(fmt::format("IPv6 address {} must be in brackets: [{}]", host, host)));
    }
    entry.kind = AllowEntry::Kind::kAddress;
    entry.address = *address;
  } else if (host == "*" && entry.kind == AllowEntry::Kind::kName) {
    return Fail(BadEntry("a wildcard needs a domain, as in *.example.com"));
  } else if (!IsPlainName(host)) {
    return Fail(
        BadEntry(fmt::format("bad name {}: letters, digits, '-', '_' and '.' only, or "
                             "the name in double quotes",
                             QuoteCut(host, kMaxQuotedInError))));
  } else {
    TRY(SetName(entry, host));
  }
  // `token` and `uncommented` begin where `rest` does, so `colon` is valid in `rest` too. The
  // colon itself stays for TakeService, as does a trailing comment.
  s = rest.substr(colon);
  return entry;
}

// Reads ":PORT/PROTO" into the entry; `s` must hold nothing more but white space or a comment.
Status TakeService(AllowEntry& entry, std::string_view s) {
  // Matters after a bracketed or quoted host, where anything may follow, as in
  // [2001:db8::1]443/tcp; a bare host was cut at its colon.
  if (!s.starts_with(':')) return Fail(BadEntry("missing :PORT/PROTO after the host"));
  s.remove_prefix(1);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return Fail(BadEntry("missing /PROTO after the port"));
  const std::string_view port = s.substr(0, slash);
  // A "*" leaves the port unset, which Matches takes as any port.
  if (port != "*") {
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number that fits 16 bits: 65536 is out of range, and 80x stops the
    // conversion before the end.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      return Fail(BadEntry(fmt::format("bad port {}", QuoteCut(port, kMaxQuotedInError))));
    }
    entry.port = value;
  }
  s.remove_prefix(slash + 1);
  // A '#' ends the protocol even without a space before it, so 443/tcp#web reads as tcp.
  const std::size_t end = s.find_first_of(" \t#");
  const std::string protocol = ToLowerASCII(s.substr(0, end));
  if (protocol != "*") {
    if (!IsKnownProtocol(protocol)) {
      return Fail(BadEntry(
          fmt::format("bad protocol {}: tcp, udp or *", QuoteCut(protocol, kMaxQuotedInError))));
    }
    entry.protocol = protocol;
  }
  // Without this test, substr would throw for an entry that ends with its protocol.
  if (end != std::string_view::npos) {
    const std::string_view tail = TrimSpace(s.substr(end));
    if (!tail.empty() && !tail.starts_with('#')) {
      return Fail(BadEntry(
          fmt::format("unexpected {} after the entry", QuoteCut(tail, kMaxQuotedInError))));
    }
  }
  return Ok();
}

Result<AllowEntry> ParseEntry(std::string_view line) {
  // TakeHost advances `line`: from *.example.com:443/tcp it takes the wildcard and leaves :443/tcp
  // for TakeService.
  AllowEntry entry = TRY(TakeHost(line));
  TRY(TakeService(entry, line));
  return entry;
}

// Expects the contact's domain normalized and its protocol in lower case, as Allows prepares them.
// Name and wildcard entries cannot match a contact without a domain; an address entry matches
// whether or not there is one.
bool Matches(const AllowEntry& entry, const std::string& domain,
             const std::optional<model::IPAddress>& address, std::uint16_t port,
             const std::string& protocol) {
  if (entry.port && *entry.port != port) return false;
  // An empty protocol stands for "*" and so also lets through protocols other than tcp and udp.
  if (!entry.protocol.empty() && entry.protocol != protocol) return false;
  switch (entry.kind) {
    case AllowEntry::Kind::kName:
      return !domain.empty() && domain == entry.name;
    case AllowEntry::Kind::kWildcard:
      return !domain.empty() && IsUnder(domain, entry.name);
    case AllowEntry::Kind::kAddress:
      return address && *address == entry.address;
  }
  return false;
}

}  // namespace

Result<AllowlistFormat> ParseAllowlistFormat(std::string_view name) {
  if (name == "names") return AllowlistFormat::kNames;
  if (name == "nft") return AllowlistFormat::kNft;
  return Fail(MakeError(ErrorCode::kInvalidArgument, "unknown allowlist format {}: names or nft",
                        Quote(name)));
}

// group_domains affects the names format only. Contacts that neither fit a line nor an element are
// dropped without an error.
std::string FormatAllowlist(const std::vector<Contact>& contacts, const AllowlistOptions& options) {
  switch (options.format) {
    case AllowlistFormat::kNames:
      return FormatNames(contacts, options.group_domains);
    case AllowlistFormat::kNft:
      return FormatNft(contacts);
  }
  return {};
}

Status WriteAllowlistFile(const std::string& path, const std::vector<Contact>& contacts,
                          const AllowlistOptions& options) {
  TRY_WRAP(WriteFileAtomic(path, FormatAllowlist(contacts, options), kAllowlistMode), "write allowlist");
  return Ok();
}

Result<Allowlist> Allowlist::Parse(std::string_view text, std::string_view source) {
  Allowlist list;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t newline = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, newline));
    // The last line may lack its newline; adding 1 to npos would give 0, and the loop would never
    // end.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.starts_with('#')) continue;
    Result<AllowEntry> entry = ParseEntry(line);
    // One bad entry fails the whole list, so a caller does not get a partly read one. The number
    // counts blank and comment lines too, matching the line in the file.
    if (!entry) {
      return Fail(Wrap(std::move(entry).error(), "allowlist {} line {}", EscapeForTerminal(source),
                       number));
    }
    list.entries_.push_back(std::move(*entry));
  }
  return list;
}

Result<Allowlist> Allowlist::Load(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), kAllowlistOpenFlags));
  if (!fd.Valid()) {
    return Fail(Error::FromErrno(errno, fmt::format("open {}", EscapeForTerminal(path))));
  }
  // Read does not close the descriptor; `fd` keeps it for the length of the call.
  return Read(fd.Get(), path);
}

Result<Allowlist> Allowlist::Read(int fd, std::string_view source) {
  const std::string name = EscapeForTerminal(source);
  struct stat st {};
  // The checks are made on the open descriptor, so they concern the same file that is then read,
  // whatever happens to the path.
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat {}", name)));
  if (!S_ISREG(st.st_mode)) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "allowlist {}: not a regular file", name));
  }
  const Error too_large = MakeError(ErrorCode::kInvalidArgument, "allowlist {}: larger than {} MiB",
                                    name, kMaxAllowlistBytes >> 20);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAllowlistBytes) return Fail(too_large);
  // The file may grow while it is read: one byte past the limit tells.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  while (true) {
    // Room is made before reading, because a read into no space returns 0 and would pass for the
    // end of the file. Growth stops at one byte past the limit, so a full buffer of that size
    // proves the file too large.
    if (have == text.size()) {
      if (text.size() > kMaxAllowlistBytes) return Fail(too_large);
      text.resize(std::min(text.size() * 2 + 4096, kMaxAllowlistBytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, fmt::format("read {}", name)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which Parse would otherwise take for text.
  text.resize(have);
  return Parse(text, source);
}

bool Allowlist::Allows(const Contact& contact) const {
  const std::string domain = model::NormalizeFQDN(contact.domain);
  const std::optional<model::IPAddress> address = ContactAddress(contact);
  const std::string protocol = ToLowerASCII(contact.protocol);
  // Entries only allow, so their order does not change the answer, and a list without entries
  // allows nothing.
  for (const AllowEntry& entry : entries_) {
    if (Matches(entry, domain, address, contact.port, protocol)) return true;
  }
  return false;
}

std::vector<std::string> CheckAllowlist(const Allowlist& allowlist,
                                        const std::vector<Contact>& contacts) {
  // Sorted and without repeats: contacts that read the same share a line, so there may be fewer
  // lines than refused contacts. An empty result means that all were allowed.
  std::set<std::string> lines;
  for (const Contact& contact : contacts) {
    if (allowlist.Allows(contact)) continue;
    const std::optional<model::IPAddress> address = ContactAddress(contact);
    const std::string ip = address ? address->ToString() : EscapeForTerminal(contact.ip);
    const std::string ip_port = address ? AddressText(*address) : ip;
    std::string name = EscapeForTerminal(model::NormalizeFQDN(contact.domain));
    // Without a domain the address stands in for the name, bare there and in brackets before the
    // port if IPv6: 2001:db8::1, then [2001:db8::1]:443/tcp.
    if (name.empty()) name = ip;
    lines.insert(fmt::format("not allowed: {} → {} ({}, {}:{}/{})",
                             EscapeForTerminal(contact.process), OrDash(name),
                             EscapeForTerminal(OrDash(contact.label)), OrDash(ip_port),
                             contact.port, EscapeForTerminal(ToLowerASCII(contact.protocol))));
  }
  return {lines.begin(), lines.end()};
}

}  // namespace vantrel::report
