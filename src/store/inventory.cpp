#include "store/inventory.h"

#include <array>
#include <string_view>

#include "model/model.h"
#include "store/sqlite.h"

namespace vantrel::store {

std::string L7Of(std::int64_t port, std::string_view protocol) {
  if (port < 0 || port > 65535) return {};
  return std::string(
      model::GuessL7(static_cast<std::uint16_t>(port), model::TransportFromName(protocol)));
}

Result<Counts> ReadCounts(Store& store) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  Counts counts;
  const std::array<std::pair<const char*, std::int64_t*>, 6> tables = {{
      {"SELECT COUNT(*) FROM application", &counts.apps},
      {"SELECT COUNT(*) FROM process", &counts.processes},
      {"SELECT COUNT(*) FROM endpoint", &counts.endpoints},
      {"SELECT COUNT(*) FROM domain", &counts.domains},
      {"SELECT COUNT(*) FROM flow_observation", &counts.flows},
      {"SELECT COUNT(*) FROM app_endpoint_usage", &counts.usage},
  }};
  for (const auto& [sql, field] : tables) {
    Statement stmt = TRY(Statement::Prepare(db, sql));
    TRY(stmt.Step());
    *field = stmt.ColumnInt64(0);
  }
  return counts;
}

}  // namespace vantrel::store
