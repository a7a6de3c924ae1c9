#include "fleet/setup.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/tables.h"

namespace vantrel::fleet {
namespace {

Result<std::size_t> AddColumns(Server& server, const std::vector<AddedColumn>& added) {
  if (added.empty()) return std::size_t{0};
  std::set<std::pair<std::string, std::string>> have;
  for (std::vector<std::string>& row : TRY(TabRows(server,
                                                   "SELECT table, name FROM system.columns "
                                                   "WHERE database = currentDatabase()"))) {
    row.resize(2);
    have.emplace(std::move(row[0]), std::move(row[1]));
  }
  std::size_t done = 0;
  const auto add = [&](std::string_view table, const AddedColumn& column) -> Status {
    if (have.contains({std::string(table), std::string(column.name)})) return Ok();
    TRY_WRAP(
        server.Run(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column.name, column.type)),
        "add column {} to {}", column.name, table);
    ++done;
    return Ok();
  };
  for (const AddedColumn& column : added) {
    if (column.table == kUsageTable) TRY(add(kUsageByPairTable, column));
    TRY(add(column.table, column));
  }
  return done;
}

}  // namespace

Result<SetupResult> SetUpTables(Server& server, const std::vector<AddedColumn>& added) {
  std::set<std::string> before;
  for (const std::vector<std::string>& row :
       TRY(TabRows(server, "SELECT name FROM system.tables WHERE database = currentDatabase()"))) {
    before.insert(row.front());
  }
  for (const std::string& sql : CreateStatements()) TRY(server.Run(sql));
  SetupResult result;
  result.added_columns = TRY(AddColumns(server, added));
  if (before.contains(std::string(kFirstSeenFeed)) &&
      before.contains(std::string(kUsageByPairFeed))) {
    return result;
  }
  for (const std::vector<std::string>& row :
       TRY(TabRows(server, fmt::format("SELECT count() FROM {}", kUsageTable)))) {
    std::from_chars(row.front().data(), row.front().data() + row.front().size(),
                    result.filled_from);
  }
  for (const std::string& sql : FillStatements()) {
    if (const auto filled = server.Run(sql); !filled) {
      for (const std::string_view view : {kFirstSeenFeed, kUsageByPairFeed}) {
        (void)server.Run(fmt::format("DROP TABLE IF EXISTS {}", view));
      }
      return Fail(Wrap(filled.error(), "fill the fleet's first sightings from {}", kUsageTable));
    }
  }
  result.filled = true;
  return result;
}

}  // namespace vantrel::fleet
