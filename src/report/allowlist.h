// Allowlists of destinations: written from what one command contacted, read back, and used to
// check a later run of it.
//
// The names format has one entry a line, `HOST:PORT/PROTO`:
//   example.com:443/tcp        the name itself (compared case-insensitively, trailing dot ignored)
//   *.example.com:443/tcp      example.com itself and every name under it, at any depth
//   192.0.2.1:53/udp           an address (also allows any name that resolved to it)
//   [2001:db8::1]:443/tcp      an IPv6 address, always in brackets
//   "we ird\n.example":80/tcp  a name with characters outside letters, digits, '-', '_' and '.',
//                              written the way Quote writes it (also after `*.`)
// PORT is a number or `*`, PROTO is `tcp`, `udp` or `*`. `#` starts a comment that runs to the
// end of the line; blank lines and white space around an entry are ignored.
//
// The nft format is an nftables table `inet vantrel_allowlist` with four sets: the IPv4 and
// IPv6 addresses seen (`ip daddr @v4`, `ip6 daddr @v6`) and the same with protocol and port
// (`ip daddr . meta l4proto . th dport @v4_services`, likewise `ip6 daddr ... @v6_services`).
// It is for enforcing by address; Allowlist reads only the names format.
//
// Everything here is a pure function of its arguments; safe to call from several threads.
#ifndef VANTREL_REPORT_ALLOWLIST_H_
#define VANTREL_REPORT_ALLOWLIST_H_

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/ip.h"

namespace vantrel::report {

// One destination of a run.
struct Contact {
  std::string process;             // the process name
  std::string domain;              // the name; empty for a destination known only by address
  std::string registrable_domain;  // of `domain` (names::Registrable); may be empty
  std::string ip;                  // the remote address as text; may be empty for a named one
  std::uint16_t port = 0;
  std::string protocol;  // "tcp" or "udp"
  std::string label;     // the attribution label, as model::AttributionLabel gives it
};

enum class AllowlistFormat { kNames, kNft };

// "names" or "nft"; an error (kInvalidArgument) for anything else.
Result<AllowlistFormat> ParseAllowlistFormat(std::string_view name);

struct AllowlistOptions {
  AllowlistFormat format = AllowlistFormat::kNames;
  // Names format: one `*.REGISTRABLE:PORT/PROTO` entry for every name that has a registrable
  // domain, in place of the names themselves. A name without one (localhost, a public
  // suffix) is kept as it is.
  bool group_domains = false;
};

// The allowlist of `contacts`: a `#` line saying what wrote it, then the entries sorted and
// without duplicates. Names format: a named contact as its name, an address-only one as its
// address. Nft format: every contact with an address. A contact whose address does not parse
// is left out where an address is needed, and so is one whose protocol is neither tcp nor udp.
std::string FormatAllowlist(const std::vector<Contact>& contacts, const AllowlistOptions& options);

// The mode of a written allowlist.
inline constexpr mode_t kAllowlistMode = 0644;

// FormatAllowlist written to `path` (replaced atomically, mode kAllowlistMode). Errors name the
// path.
Status WriteAllowlistFile(const std::string& path, const std::vector<Contact>& contacts,
                          const AllowlistOptions& options);

// One entry of an allowlist.
struct AllowEntry {
  enum class Kind { kName, kWildcard, kAddress };
  Kind kind = Kind::kName;
  std::string name;            // kName, kWildcard: the normalized name (kWildcard: after "*.")
  model::IPAddress address{};  // kAddress
  std::optional<std::uint16_t> port;  // nullopt: any port
  std::string protocol;               // "tcp" or "udp"; empty: any protocol

  bool operator==(const AllowEntry&) const = default;
};

// The largest allowlist read: far beyond any real one, small enough to hold.
inline constexpr std::size_t kMaxAllowlistBytes = std::size_t{16} << 20;
// How an allowlist file is opened: without blocking (a FIFO with no writer, which Read then
// refuses) and without becoming a controlling terminal.
inline constexpr int kAllowlistOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Text from the file is quoted in errors up to this many bytes, then cut with "…".
inline constexpr std::size_t kMaxQuotedInError = 60;

class Allowlist {
 public:
  // Parses the names format. `source` names the input in errors, which are one line with code
  // kInvalidArgument: "allowlist SOURCE line N: WHAT".
  static Result<Allowlist> Parse(std::string_view text, std::string_view source);
  // Reads and parses the file at `path`, opened with kAllowlistOpenFlags (errors name the
  // path), as Read does.
  static Result<Allowlist> Load(const std::string& path);
  // Reads and parses the open file `fd`, which must be a regular file of at most
  // kMaxAllowlistBytes; `source` names it in errors (kInvalidArgument): "allowlist SOURCE: not
  // a regular file", "allowlist SOURCE: larger than 16 MiB", else those of Parse and the failed
  // read.
  static Result<Allowlist> Read(int fd, std::string_view source);

  // True when an entry matches the contact: a name or wildcard entry by its name, an address
  // entry by its address, in both cases with the port and protocol.
  bool Allows(const Contact& contact) const;

  const std::vector<AllowEntry>& Entries() const { return entries_; }

 private:
  std::vector<AllowEntry> entries_;
};

// One line for every contact the allowlist does not allow,
//   not allowed: PROCESS → NAME (LABEL, IP:PORT/PROTO)
// NAME being the address for an address-only contact, IPv6 in brackets in IP:PORT, text from
// outside escaped as for the terminal (EscapeForTerminal). Sorted, without duplicates.
std::vector<std::string> CheckAllowlist(const Allowlist& allowlist,
                                        const std::vector<Contact>& contacts);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_ALLOWLIST_H_
