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
#include "fleet/notes.h"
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

struct FleetInventory {
  // The fleet's applications, ordered by name (case-insensitive) and then host name, with
  // their destinations in the local report's order.
  std::vector<store::AppRow> apps;
  // The rows left out, one line each: a row that cannot be read (a field missing or not of its
  // type, a number out of range), and, in one line, the destinations whose application has
  // no row (a push still under way).
  RowNotes skipped;
};

// Reads every row the query asks for: one that cannot be read is left out and named in
// `skipped`, and the others still count. Texts are read by the tables' rule (FleetText), so a
// name stored as bytes that are not UTF-8 reads, and joins, as a push writes it. Errors: the
// server's.
Result<FleetInventory> ReadFleetInventory(Server& server, const FleetQuery& query);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_FLEET_REPORT_H_
