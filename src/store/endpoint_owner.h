// Who runs the stored addresses, kept in step with the owner databases: when a writer opens the
// store with databases other than those the owners were last read from, every endpoint's owner
// is read again. The lookups of new endpoints are Ingest's (ingest.h).
#ifndef VANTREL_STORE_ENDPOINT_OWNER_H_
#define VANTREL_STORE_ENDPOINT_OWNER_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "names/address_owner.h"
#include "store/store.h"

namespace vantrel::store {

// The meta key of the fingerprint (names::AddressOwners::Fingerprint) of the databases the
// endpoints' owners were last all read from.
inline constexpr std::string_view kOwnerFingerprintKey = "address_owner_fingerprint";

// How many endpoints one transaction of a refresh rewrites at most, so that the writer lock is
// never held long while other writers wait.
inline constexpr std::int64_t kOwnerRefreshBatch = 2000;

struct OwnerRefresh {
  bool ran = false;            // the fingerprint differed, and every endpoint was read again
  std::int64_t endpoints = 0;  // endpoints read
  std::int64_t rewritten = 0;  // of them, those whose owner changed
};

// With databases open (not `owners.empty()`) whose fingerprint differs from the one in meta,
// rewrites the owner columns of every endpoint whose owner differs from what they say, in
// transactions of at most `batch` endpoints, and then stores the fingerprint (in the last of
// them); an interrupted refresh runs again at the next open. With the same fingerprint, only
// the endpoints that a writer without databases stored since (asn NULL) are looked up. Without
// databases nothing is read or written. Errors: "refresh address owners: <the database
// error>".
Result<OwnerRefresh> RefreshEndpointOwners(Store& store, const names::AddressOwners& owners,
                                           std::int64_t batch = kOwnerRefreshBatch);

// Whether some endpoint has a known owner (an AS number, organisation or country): the CSV
// carries its owner columns then. The database error unchanged.
Result<bool> AnyEndpointOwner(Store& store);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_ENDPOINT_OWNER_H_
