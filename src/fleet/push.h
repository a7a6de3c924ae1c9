// Sending a host's inventory to the fleet: every usage and day row changed since the last
// push that the server acknowledged, in large batches.
//
// The local file keeps, per fleet target, the change mark of the last complete push. A push
// reads one snapshot of the file, sends the rows whose change mark is above that mark (the
// applications every time: there are few), and moves the mark only after every batch was
// acknowledged. A push cut off by a failure leaves the mark where it was, so the next one
// sends the same rows again, and the fleet's tables keep one copy of each.
//
// A row the fleet's tables cannot hold (a negative byte count, a time that is not one) is left
// out and named in one line, and so is a row the server refuses: the rest of its batch still
// goes, and the mark moves past it, so that one bad row never holds up the host's later pushes.
#ifndef VANTREL_FLEET_PUSH_H_
#define VANTREL_FLEET_PUSH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "fleet/host.h"
#include "fleet/notes.h"
#include "store/changes.h"
#include "store/store.h"

namespace vantrel::fleet {

struct PushOptions {
  Host host;
  std::size_t batch_rows = 50000;  // rows per INSERT: ClickHouse wants few, large inserts
  // The requests one push may spend on finding the rows of a refused batch (halving it), over
  // all its batches: a few bad rows are found one by one, and a batch still refused when the
  // budget is spent is left out whole.
  std::size_t isolation_requests = 256;
  // The version of every row sent; nullopt: the clock's milliseconds since the epoch.
  std::optional<std::int64_t> version = std::nullopt;
};

struct PushResult {
  std::int64_t apps = 0;        // rows the server took
  std::int64_t usage_rows = 0;
  std::int64_t daily_rows = 0;
  std::int64_t batches = 0;     // requests the server acknowledged
  RowNotes skipped;             // the rows left out, one line each
  // The applications' table lacks the columns of their units, packages and containers (it was
  // made by an older vantrel and `fleet init` has not run since): the applications went
  // without them.
  bool old_tables = false;
};

// What a push to such tables says, once.
inline constexpr std::string_view kOldTablesNote =
    "the fleet's tables lack the columns of units, packages and containers, which were left "
    "out: run \"vantrel fleet init\" to add them";

// The meta key of the mark for `target`: one per server and database, whoever logs in.
std::string PushMarkKey(const Target& target);

// Pushes what changed. Errors: the server's (the mark stays), or the store's.
//
// A server that acknowledges an insert it had already taken (a request sent again by a proxy,
// or a push redone after its answer was lost) holds the same rows afterwards: every copy
// carries its push's version and its row's key, so the later copy replaces the earlier.
Result<PushResult> Push(store::Store& store, Server& server, const PushOptions& options);

// Milliseconds since the epoch of a stored timestamp ("2026-12-15T15:12:49.123Z", with or
// without the fraction); nullopt when the text is not one, or is before 1970.
std::optional<std::int64_t> ParseTimestampMillis(std::string_view text);

// Why the fleet's tables cannot hold the row as it is, in a few words ("bytes_out -5 is
// negative", "port 70000 is out of range 0..65535", "first_seen \"x\" is not a time"); empty
// when they can. ClickHouse refuses some such values and silently wraps or zeroes others, so
// every one is caught here, before it is sent.
std::string RowFault(const store::ChangedDestination& row);

// How a line names a destination row: (app "curl", domain "api.example", ip 198.51.100.1,
// port 443/tcp, day 2026-01-01); no domain when it is empty, no day when `day` is empty. Every
// text is shown escaped.
std::string DestinationKey(std::string_view app, std::string_view domain, std::string_view ip,
                           std::string_view port, std::string_view protocol,
                           std::string_view day);

// A range of a batch's rows [begin, end) that the server refused, with its answer.
struct RefusedRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string why;
};

// Sends rows [0, rows) with `send(begin, end)`. When the server refuses a range's rows
// (kInvalidArgument) the range is halved and each half sent, until every refused row stands
// alone, so that every row the server takes arrives. Each halving spends two of `budget`'s
// requests; a refused range of several rows when fewer than two are left is refused whole.
// Returns the refused ranges in row order. Errors: any other of `send`'s, at once.
using SendRows = std::function<Status(std::size_t begin, std::size_t end)>;
Result<std::vector<RefusedRange>> SendIsolatingRefusals(std::size_t rows, const SendRows& send,
                                                        std::size_t& budget);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_PUSH_H_
