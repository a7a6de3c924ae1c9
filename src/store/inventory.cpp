/*
 * Labels a port and transport with an application protocol, and counts the rows of six tables:
 * CountSql builds one statement per name in a fixed list, and ReadCounts runs them in that order
 * inside one read snapshot.
 */
#include "store/inventory.h"

#include <array>
#include <string_view>

#include "model/model.h"
#include "store/sqlite.h"

namespace vantrel::store {

std::string L7Of(std::int64_t port, std::string_view protocol) {
  // The range check must come before the cast, which keeps only the low 16 bits: 65979 would
  // become 443.
  if (port < 0 || port > 65535) return {};
  return std::string(
      model::GuessL7(static_cast<std::uint16_t>(port), model::TransportFromName(protocol)));
}

namespace {

constexpr std::array<std::string_view, 6> kCountedTables = {
    "application", "process", "endpoint", "domain", "flow_observation", "app_endpoint_usage"};

}  // namespace

std::vector<std::string> CountSql() {
  std::vector<std::string> sql;
  for (const std::string_view table : kCountedTables) {
    sql.push_back("SELECT COUNT(*) FROM " + std::string(table));
  }
  return sql;
}

Result<Counts> ReadCounts(Store& store) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  Counts counts;
  // Paired with kCountedTables by position alone, so reordering just one of the lists puts counts
  // into the wrong fields.
  const std::array<std::int64_t*, kCountedTables.size()> fields = {
      &counts.apps,    &counts.processes, &counts.endpoints,
      &counts.domains, &counts.flows,     &counts.usage};
  const std::vector<std::string> statements = CountSql();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Statement stmt = TRY(Statement::Prepare(db, statements[i]));
    TRY(stmt.Step());
    *fields[i] = stmt.ColumnInt64(0);
  }
  return counts;
}

}  // namespace vantrel::store
