// One connection-table snapshot written to the database and rolled up: the work that `scan`
// runs once and `watch` runs on every cycle.
#ifndef VANTREL_CLI_COLLECT_H_
#define VANTREL_CLI_COLLECT_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/resolver.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::cli {

// Takes a snapshot, writes it in one batch with a resolver of its own, then rolls up. Returns
// the number of connections recorded. A snapshot is written whole or not at all: any failed
// write rolls the batch back. A rollup failure comes after the commit, so the rows stay and
// the next rollup folds them in. Must not run while an Ingest of `store` is open.
Result<int> CollectSnapshot(store::Store& store);

// The write half of collectSnapshot: records `connections` in one batch, in order, with
// `host` as the collector host (none when empty), and commits. On any failed write the batch
// is rolled back and the write's error returned.
Status WriteSnapshot(store::Store& store, identity::Resolver& resolver,
                     const std::vector<model::Connection>& connections, std::string_view host);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_COLLECT_H_
