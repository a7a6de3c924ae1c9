// Who runs an address: its autonomous system (number and organisation) and country, read from
// MaxMind-format databases (MaxMind's GeoLite2 and GeoIP2 ASN, Country and City files, DB-IP's
// lite ASN and country files) with libmaxminddb. The files are memory-mapped and only read; no
// lookup ever leaves the machine.
#ifndef VANTREL_NAMES_ADDRESS_OWNER_H_
#define VANTREL_NAMES_ADDRESS_OWNER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/ip.h"

namespace vantrel::names {

struct AddressOwner {
  std::int64_t asn = 0;      // the autonomous system's number; 0: unknown
  std::string as_org;        // its organisation's name; empty: unknown
  std::string country_code;  // ISO 3166-1 alpha-2, as the database writes it; empty: unknown

  bool empty() const { return asn == 0 && as_org.empty() && country_code.empty(); }
  bool operator==(const AddressOwner&) const = default;
};

// The folders where Debian's packages and geoipupdate put the databases.
inline constexpr std::array<std::string_view, 2> kOwnerDatabaseDirs = {"/usr/share/GeoIP",
                                                                       "/var/lib/GeoIP"};

// A set of open databases. Each lookup asks every file and takes each fact from the first file
// that has it, so an ASN file and a country file together give all three facts. Lookups are
// const and thread-safe.
class AddressOwners {
 public:
  // Opens the files, in order. Errors (ErrorCode::kInvalidArgument):
  //   open geoip database "FILE": <libmaxminddb's reason>
  static Result<AddressOwners> Open(std::span<const std::string> files);

  // The same, but a file that cannot be opened is left out, its error added to `skipped`; the
  // fingerprint is still that of every file given, so a caller comparing it with FingerprintOf
  // the same list sees a change only when a file does change.
  static AddressOwners OpenReadable(std::span<const std::string> files,
                                    std::vector<Error>& skipped);

  // The MaxMind-format files (*.mmdb) in `dirs`, each folder's in name order; empty when there
  // are none (a missing folder has none).
  static std::vector<std::string> Find(std::span<const std::string_view> dirs = kOwnerDatabaseDirs);

  AddressOwners();
  AddressOwners(AddressOwners&&) noexcept;
  AddressOwners& operator=(AddressOwners&&) noexcept;
  ~AddressOwners();

  // True when no database is open: every lookup is empty.
  bool empty() const { return files_.empty(); }

  // What the databases say of `ip`; empty when none knows it.
  AddressOwner Lookup(const model::IPAddress& ip) const;

  // The files' identity as opened (path, device, inode, size, modification time): a caller that
  // keeps it sees a file replaced or rewritten since by comparing with FingerprintOf.
  const std::string& Fingerprint() const { return fingerprint_; }
  static std::string FingerprintOf(std::span<const std::string> files);

 private:
  struct File;
  std::vector<std::unique_ptr<File>> files_;
  std::string fingerprint_;
};

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_ADDRESS_OWNER_H_
