// Sending a host's inventory to the fleet: every usage and day row changed since the last
// push that the server acknowledged, in large batches.
//
// The local file keeps, per fleet target, the change mark of the last complete push. A push
// reads one snapshot of the file, sends the rows whose change mark is above that mark (the
// applications every time: there are few), and moves the mark only after every batch was
// acknowledged. A push cut off by a failure leaves the mark where it was, so the next one
// sends the same rows again, and the fleet's tables keep one copy of each.
#ifndef VANTREL_FLEET_PUSH_H_
#define VANTREL_FLEET_PUSH_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "fleet/host.h"
#include "store/store.h"

namespace vantrel::fleet {

struct PushOptions {
  Host host;
  std::size_t batch_rows = 50000;  // rows per INSERT: ClickHouse wants few, large inserts
};

struct PushResult {
  std::int64_t apps = 0;
  std::int64_t usage_rows = 0;
  std::int64_t daily_rows = 0;
  std::int64_t batches = 0;
};

// The meta key of the mark for `target`: one per server and database, whoever logs in.
std::string PushMarkKey(const Target& target);

// Pushes what changed. Errors: the server's (the mark stays), or the store's.
Result<PushResult> Push(store::Store& store, ClickHouse& server, const PushOptions& options);

// Milliseconds since the epoch of a stored timestamp ("2026-12-15T15:12:49.123Z", with or
// without the fraction); 0 when the text is not one.
std::int64_t TimestampMillis(std::string_view text);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_PUSH_H_
