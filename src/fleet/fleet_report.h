// Reading the fleet's inventory back: the same rows a local report reads, one application per
// (host, application), with the host's name on each.
#ifndef VANTREL_FLEET_FLEET_REPORT_H_
#define VANTREL_FLEET_FLEET_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "store/inventory.h"

namespace vantrel::fleet {

struct FleetQuery {
  std::string host;  // only this host name; empty: every host
  // Only destinations seen at or after this time (ms since the epoch), with the counts and
  // bytes of the days from its day on.
  std::optional<std::int64_t> since_ms;
  // Only destinations whose (application, registrable domain) pair was first seen anywhere in
  // the fleet at or after this time, newest first. A name without a registrable domain stands
  // for itself, an address-only destination for its address.
  std::optional<std::int64_t> new_ms;
};

// The fleet's applications, ordered by name (case-insensitive) and then host name, with their
// destinations in the local report's order. Errors: the server's.
Result<std::vector<store::AppRow>> ReadFleetInventory(ClickHouse& server, const FleetQuery& query);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_FLEET_REPORT_H_
