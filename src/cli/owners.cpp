#include "cli/owners.h"

#include <ostream>
#include <utility>

#include "cli/root.h"
#include "store/endpoint_owner.h"

namespace vantrel::cli {

void AddGeoipFlag(CLI::App& cmd, Globals& globals) {
  cmd.add_option("--geoip", globals.geoip,
                 "MaxMind-format database of address owners (ASN, organisation, country); "
                 "repeatable (default: the *.mmdb files in /usr/share/GeoIP and /var/lib/GeoIP)")
      ->option_text("FILE")
      ->allow_extra_args(false);
}

Status UpdateAddressOwners(store::Store& store, const std::vector<std::string>& geoip,
                           std::ostream& err, std::span<const std::string_view> dirs) {
  const std::vector<std::string> files = geoip.empty() ? names::AddressOwners::Find(dirs) : geoip;
  const names::AddressOwners* held = store.Owners();
  if (names::AddressOwners::FingerprintOf(files) ==
      (held != nullptr ? held->Fingerprint() : std::string())) {
    return Ok();
  }
  std::shared_ptr<const names::AddressOwners> owners;
  if (!geoip.empty()) {
    owners = std::make_shared<const names::AddressOwners>(TRY(names::AddressOwners::Open(files)));
  } else {
    // A file found by looking, not named by the user, that cannot be read is left out.
    std::vector<Error> skipped;
    owners = std::make_shared<const names::AddressOwners>(
        names::AddressOwners::OpenReadable(files, skipped));
    for (const Error& e : skipped) err << "note: " << e.Message() << "; its owners are left out\n";
  }
  store.SetOwners(owners);
  TRY(store::RefreshEndpointOwners(store, *owners));
  return Ok();
}

Result<std::unique_ptr<store::Store>> OpenStoreForRecording(const Globals& globals) {
  std::unique_ptr<store::Store> store = TRY(OpenStore(globals.db));
  TRY(UpdateAddressOwners(*store, globals.geoip, *globals.err));
  return store;
}

}  // namespace vantrel::cli
