/*
 * Reads result rows of prepared SQLite statements into the store's values and helps to build and
 * bind those statements. DestinationAt and ReadProcesses take columns by position, so each depends
 * on the select list of its SQL constant. BindIfUsed lets statements that use different subsets of
 * the shared parameter numbers be bound alike.
 */
#include "store/read_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "model/model.h"

namespace vantrel::store {

// Offsets follow kDestColumns, where the registrable domain stands at 10, after the byte counts.
// Protocol and port are read first because L7Of needs both before protocol is moved into the
// result.
Destination DestinationAt(const Statement& stmt, int at) {
  std::string protocol = stmt.ColumnText(at + 3);
  const std::int64_t port = stmt.ColumnInt64(at + 2);
  std::string l7 = L7Of(port, protocol);
  return Destination{
      .domain = stmt.ColumnText(at),
      .registrable_domain = stmt.ColumnText(at + 10),
      .ip = stmt.ColumnText(at + 1),
      .port = port,
      .protocol = std::move(protocol),
      .l7 = std::move(l7),
      .attribution = model::AttributionFromRank(stmt.ColumnInt64(at + 4)),
      .first_seen = stmt.ColumnText(at + 5),
      .last_seen = stmt.ColumnText(at + 6),
      .count = stmt.ColumnInt64(at + 7),
      .bytes_out = stmt.ColumnInt64(at + 8),
      .bytes_in = stmt.ColumnInt64(at + 9),
      .ech = stmt.ColumnInt64(at + 11) != 0,
      .asn = stmt.ColumnInt64(at + 12),
      .as_org = stmt.ColumnText(at + 13),
      .country_code = stmt.ColumnText(at + 14),
  };
}

std::string RecentRows(std::string_view condition) {
  return fmt::format("likelihood({}, 0.01)", condition);
}

// SQLite looks a numbered parameter up by its text, such as "?3", and returns 0 when there is
// none. A bare "?" has no name, so it is not found and stays unbound.
void BindIfUsed(Statement& stmt, int index, std::int64_t value) {
  if (sqlite3_bind_parameter_index(stmt.Get(), fmt::format("?{}", index).c_str()) != 0) {
    stmt.Bind(index, value);
  }
}

void BindIfUsed(Statement& stmt, int index, std::string_view value) {
  if (sqlite3_bind_parameter_index(stmt.Get(), fmt::format("?{}", index).c_str()) != 0) {
    stmt.Bind(index, value);
  }
}

Status ReadProcesses(Statement& names, std::int64_t app_id, std::vector<std::string>& processes,
                     std::vector<std::string>& executables, std::vector<std::string>* units) {
  names.Bind(1, app_id);
  TRY(EachRow(names, [&] {
    std::string name = names.ColumnText(0);
    // Comparing with the last entry suffices because kProcesses orders by process_name: rows a, a,
    // b add a and b.
    if (processes.empty() || processes.back() != name) processes.push_back(std::move(name));
    if (std::string exe = names.ColumnText(1); !exe.empty()) executables.push_back(exe);
    if (std::string unit = names.ColumnText(2); units != nullptr && !unit.empty()) {
      units->push_back(std::move(unit));
    }
  }));
  // std::unique drops only adjacent repeats, hence the sort: /b, /a, /b becomes /a, /b.
  const auto distinct = [](std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  };
  distinct(executables);
  if (units != nullptr) distinct(*units);
  return Ok();
}

}  // namespace vantrel::store
