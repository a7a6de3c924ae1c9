#include "store/app_facts.h"

#include <algorithm>
#include <utility>

namespace vantrel::store {
namespace {

constexpr std::string_view kApplicationFacts =
    "SELECT app_id, package, COALESCE(container_runtime,''), COALESCE(container_id,''), "
    "COALESCE(container_name,''), COALESCE(container_image,''), COALESCE(pod_uid,'') "
    "FROM application";
constexpr std::string_view kProcessFacts =
    "SELECT app_id, COALESCE(executable_path,''), COALESCE(unit,'') FROM process";

void SortUnique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

Result<std::unordered_map<std::int64_t, AppFacts>> ReadAppFacts(sqlite3* db) {
  std::unordered_map<std::int64_t, AppFacts> facts;
  {
    Statement stmt = TRY(Statement::Prepare(db, kApplicationFacts));
    TRY(EachRow(stmt, [&] {
      AppFacts& f = facts[stmt.ColumnInt64(0)];
      f.package_checked = !stmt.ColumnIsNull(1);
      f.package = stmt.ColumnText(1);
      f.container = {.runtime = stmt.ColumnText(2),
                     .id = stmt.ColumnText(3),
                     .name = stmt.ColumnText(4),
                     .image = stmt.ColumnText(5),
                     .pod_uid = stmt.ColumnText(6)};
    }));
  }
  Statement stmt = TRY(Statement::Prepare(db, kProcessFacts));
  TRY(EachRow(stmt, [&] {
    const auto it = facts.find(stmt.ColumnInt64(0));
    if (it == facts.end()) return;
    if (std::string exe = stmt.ColumnText(1); !exe.empty()) {
      it->second.executables.push_back(std::move(exe));
    }
    if (std::string unit = stmt.ColumnText(2); !unit.empty()) {
      it->second.units.push_back(std::move(unit));
    }
  }));
  for (auto& [id, f] : facts) {
    SortUnique(f.executables);
    SortUnique(f.units);
  }
  return facts;
}

Result<std::unordered_map<std::int64_t, AppFacts>> ReadAppFacts(Store& store) {
  const Conn conn = store.AcquireReader();
  return ReadAppFacts(conn.Db());
}

}  // namespace vantrel::store
