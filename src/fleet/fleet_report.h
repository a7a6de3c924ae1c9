// Reading the fleet's inventory back: the same rows a local report reads, one application per
// (host, application), with the host's name on each.
#ifndef VANTREL_FLEET_FLEET_REPORT_H_
#define VANTREL_FLEET_FLEET_REPORT_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "store/inventory.h"

namespace vantrel::fleet {

struct FleetQuery {
  std::string host;  // only this host name; empty: every host
};

// The fleet's applications, ordered by name (case-insensitive) and then host name, with their
// destinations in the local report's order. Errors: the server's.
Result<std::vector<store::AppRow>> ReadFleetInventory(ClickHouse& server, const FleetQuery& query);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_FLEET_REPORT_H_
