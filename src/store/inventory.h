// The inventory's read records (read through query.h): applications with their process names
// and destinations; and the row counts of the main tables. The records are plain values owned
// by the caller.
#ifndef VANTREL_STORE_INVENTORY_H_
#define VANTREL_STORE_INVENTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::store {

// One usage row of one application.
struct Destination {
  std::string domain;              // fqdn; empty for address-only usage
  std::string registrable_domain;  // the domain's registrable_domain; empty when none
  std::string ip;                  // ip_address
  std::int64_t port = 0;           // remote_port
  std::string protocol;            // l4_protocol
  std::string l7;                  // L7Of port and protocol; empty when none
  // The best attribution: model::AttributionFromRank of best_attr_rank.
  model::Attribution attribution = model::Attribution::kNone;
  std::string first_seen;  // timestamp text
  std::string last_seen;   // timestamp text
  std::int64_t count = 0;  // observation_count
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  bool ech = false;  // some connection to it used Encrypted Client Hello
  // Who runs the address, from the address-owner databases when the endpoint was stored (or
  // refreshed since): its autonomous system's number (0: unknown), organisation and country
  // (ISO 3166-1 alpha-2); empty when unknown.
  std::int64_t asn = 0;
  std::string as_org{};
  std::string country_code{};

  bool HasOwner() const { return asn != 0 || !as_org.empty() || !country_code.empty(); }
};

// One application with everything shown about it.
struct AppRow {
  std::int64_t app_id = 0;
  std::string name;
  std::string bundle_id;  // empty when NULL
  std::string platform;
  std::vector<std::string> processes{};     // distinct names, byte order
  std::vector<Destination> destinations{};  // named first, then by name (NOCASE), then port
  std::vector<std::string> executables{};   // distinct non-empty executable paths of its processes,
                                            // byte order
  std::string host{};  // the fleet host the row comes from; empty in a local inventory
  // The Linux facts: the distinct systemd units of its processes (byte order), its Debian
  // package and its container; empty when none.
  std::vector<std::string> units{};
  std::string package{};
  model::Container container{};
  // Whether its executable was looked up in the package lists: an empty `package` then means
  // that no package owns it, which the outputs say; unset for rows from before the lookup.
  bool package_checked = false;
};

// Row counts; the dashboard's statistics route writes these six names as JSON keys.
struct Counts {
  std::int64_t apps = 0;
  std::int64_t processes = 0;
  std::int64_t endpoints = 0;
  std::int64_t domains = 0;
  std::int64_t flows = 0;
  std::int64_t usage = 0;
};

// The part of the inventory a read returns: all of it, the destinations seen since a time, or
// those first seen since a time.
struct Window {
  enum class Kind {
    kAll,
    // Destinations with a sighting at or after `start`, their counts and bytes those of the
    // UTC days of the window (the day of `start` whole); first and last sighting of all time.
    kSeen,
    // Destinations first seen at or after `start`.
    kNew,
  };
  Kind kind = Kind::kAll;
  std::string start;  // timestamp text (FormatTimestamp); the window runs from here to now
  // kNew: a destination counts as new only when its registrable domain (or, without one, its
  // address) is new to its application: no destination of that application with the same
  // one was seen before `start`.
  bool by_target = false;
};

// The application-protocol label of a stored port and transport name (model::GuessL7); none for
// a number no port can have. Every reader (the fleet's too) names a destination's protocol with
// this.
std::string L7Of(std::int64_t port, std::string_view protocol);

// The row counts of the main tables, from one snapshot. The database error unchanged.
Result<Counts> ReadCounts(Store& store);
// The statements ReadCounts runs, one per table in the order of Counts: for tests of their plans.
std::vector<std::string> CountSql();

}  // namespace vantrel::store

#endif  // VANTREL_STORE_INVENTORY_H_
