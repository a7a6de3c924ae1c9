// Reading the inventory back from the database: applications with their process names and
// destinations, and the row counts of the main tables. The records are plain values owned by
// the caller.
#ifndef VANTREL_STORE_INVENTORY_H_
#define VANTREL_STORE_INVENTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::store {

// One usage row of one application.
struct Destination {
  std::string Domain;             // fqdn; empty for address-only usage
  std::string RegistrableDomain;  // the domain's registrable_domain; empty when none
  std::string IP;                 // ip_address
  std::int64_t Port = 0;          // remote_port
  std::string Protocol;           // l4_protocol
  std::string L7;                 // model::GuessL7 of port and protocol; empty when none
  // The best attribution: model::AttributionFromRank of best_attr_rank.
  model::Attribution Attribution = model::Attribution::kNone;
  std::string FirstSeen;   // timestamp text
  std::string LastSeen;    // timestamp text
  std::int64_t Count = 0;  // observation_count
  std::int64_t BytesOut = 0;
  std::int64_t BytesIn = 0;
};

// One application with everything shown about it.
struct AppRow {
  std::int64_t AppID = 0;
  std::string Name;
  std::string BundleID;  // empty when NULL
  std::string Platform;
  std::vector<std::string> Processes;     // distinct names, byte order
  std::vector<Destination> Destinations;  // named first, then by name (NOCASE), then port
  std::vector<std::string> Executables;   // distinct non-empty executable paths of its processes,
                                          // byte order
};

// Row counts; the dashboard's statistics route writes these six names as JSON keys.
struct Counts {
  std::int64_t Apps = 0;
  std::int64_t Processes = 0;
  std::int64_t Endpoints = 0;
  std::int64_t Domains = 0;
  std::int64_t Flows = 0;
  std::int64_t Usage = 0;
};

// Every application, by name regardless of ASCII case, with its process names and
// destinations (in the orders given above), read from one consistent snapshot. Must not be
// called while an Ingest of the store is open. The database error unchanged; no partial list.
Result<std::vector<AppRow>> ReadInventory(Store& store);

// The row counts of the main tables, from one snapshot. The database error unchanged.
Result<Counts> ReadCounts(Store& store);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_INVENTORY_H_
