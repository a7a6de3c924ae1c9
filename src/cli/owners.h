// The address-owner databases of the commands that record (capture, watch, scan, run): the
// repeatable --geoip flag, the files found in the default folders without it, and the store's
// endpoints kept in step with them.
#ifndef VANTREL_CLI_OWNERS_H_
#define VANTREL_CLI_OWNERS_H_

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "cli/command.h"
#include "names/address_owner.h"
#include "store/store.h"

namespace vantrel::cli {

// Adds the repeatable --geoip FILE flag to `cmd`, bound to globals.geoip.
void AddGeoipFlag(CLI::App& cmd, Globals& globals);

// Brings the store's owner databases up to date with the files: the --geoip ones (`geoip`),
// else the MaxMind-format files in `dirs` (names::AddressOwners::Find). When their fingerprint differs
// from that of the databases the store holds (none at first), they are opened and set on the
// store (Store::SetOwners), and the endpoints' owners are refreshed
// (store::RefreshEndpointOwners); otherwise nothing happens, so a watch calls this every
// cycle. Without any file nothing is opened, set or written, and no address is ever looked up
// anywhere but in the files. Call it where no Ingest of the store is open and no other thread
// begins one. Errors: a --geoip file that cannot be opened ("open geoip database "FILE":
// <reason>", ErrorCode::kInvalidArgument), and the refresh's; a file found in a default folder
// that cannot be opened is left out, with a note on `err`.
Status UpdateAddressOwners(store::Store& store, const std::vector<std::string>& geoip,
                           std::ostream& err,
                           std::span<const std::string_view> dirs = names::kOwnerDatabaseDirs);

// OpenStore(globals.db) with the owner databases in use (UpdateAddressOwners).
Result<std::unique_ptr<store::Store>> OpenStoreForRecording(const Globals& globals);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_OWNERS_H_
