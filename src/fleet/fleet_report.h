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
#include "store/query.h"

namespace vantrel::fleet {

struct FleetQuery {
  std::string host;  // only this host name; empty: every host
  // What a local read would keep, in its order, as the fleet holds it. Window::Kind::kSeen:
  // destinations seen at or after the start, with the counts and bytes of the days from its
  // day on. Window::Kind::kNew: destinations whose (application, registrable domain) pair was
  // first seen anywhere in the fleet at or after the start (a name without a registrable
  // domain stands for itself, an address-only destination for its address). The filter's
  // application ids are the positions of the answer's applications, so filter by name.
  store::Query query;
};

struct FleetInventory {
  // The fleet's applications, ordered by name (case-insensitive) and then host name
  // (store::SortApps), with their destinations in the query's order (store::SortDestinations).
  std::vector<store::AppRow> apps;
  // The rows left out, one line each: a row that cannot be read (a field missing or not of its
  // type, a number out of range), and, in one line, the destinations whose application has
  // no row (a push still under way).
  RowNotes skipped;
};

// Reads every row the query asks for: one that cannot be read is left out and named in
// `skipped`, and the others still count. Texts are read by the tables' rule (FleetText), so a
// name stored as bytes that are not UTF-8 reads, and joins, as a push writes it. Errors:
// kInvalidArgument for a window that starts before 1970 or at no time, or a page (the fleet's
// answer is whole); the server's.
// `rows_server`, when given, is a second connection to the same server (and database): the
// destination rows are asked for on it, from a thread of its own, while the applications are
// asked for and read on `server`.
Result<FleetInventory> ReadFleetInventory(Server& server, const FleetQuery& query,
                                          Server* rows_server = nullptr);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_FLEET_REPORT_H_
