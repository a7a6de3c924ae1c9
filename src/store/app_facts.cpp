/*
 * Collects the facts in two passes over one connection: the application rows create the map's
 * entries, then the process rows add executables and units to them. Repeats are removed in memory
 * at the end, once the lists are complete.
 */
#include "store/app_facts.h"

#include <algorithm>
#include <utility>

namespace vantrel::store {
namespace {

// The shared column list refers to the table as `a`, so the alias is required. With app_id at 0,
// those columns begin at 1.
const std::string kApplicationFacts =
    "SELECT a.app_id, " + std::string(kPackageContainerColumns) + " FROM application a";
constexpr std::string_view kProcessFacts =
    "SELECT app_id, COALESCE(executable_path,''), COALESCE(unit,'') FROM process";

// std::unique drops only neighbouring repeats, hence the sort first: b, a, b becomes a, b, b and
// then a, b.
void SortUnique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

void PackageContainerAt(const Statement& stmt, int at, std::string& package, bool& package_checked,
                        model::Container& container) {
  // The package column is the one selected without COALESCE, since NULL and '' mean different
  // things here.
  package_checked = !stmt.ColumnIsNull(at);
  package = stmt.ColumnText(at);
  container = {.runtime = stmt.ColumnText(at + 1),
               .id = stmt.ColumnText(at + 2),
               .name = stmt.ColumnText(at + 3),
               .image = stmt.ColumnText(at + 4),
               .pod_uid = stmt.ColumnText(at + 5)};
}

Result<std::unordered_map<std::int64_t, AppFacts>> ReadAppFacts(sqlite3* db) {
  std::unordered_map<std::int64_t, AppFacts> facts;
  {
    Statement stmt = TRY(Statement::Prepare(db, kApplicationFacts));
    TRY(EachRow(stmt, [&] {
      AppFacts& f = facts[stmt.ColumnInt64(0)];
      PackageContainerAt(stmt, 1, f.package, f.package_checked, f.container);
    }));
  }
  Statement stmt = TRY(Statement::Prepare(db, kProcessFacts));
  TRY(EachRow(stmt, [&] {
    const auto it = facts.find(stmt.ColumnInt64(0));
    // A process whose application has no row is skipped rather than given an entry.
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
