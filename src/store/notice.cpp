/*
 * Finds the pairs of application and target that first appear in usage rows above a stored mark.
 * TakeNewPairs reads the mark, fixes the newest row id as the upper end, runs the query between
 * the two and folds the rows of one pair into one entry. It then adds the applications' facts and
 * stores the upper end as the new mark. The mark in the meta table is the only state kept between
 * calls, and it moves in the same transaction that reads the rows.
 */
#include "store/notice.h"

#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// The rows after the mark (?1) up to ?2 whose registrable domain, or address when they have
// none, no row up to the mark of the same application had. The unary + keeps the planner on the
// rows of the domain's names rather than all of the application's rows.
constexpr std::string_view kNewPairs =
    "SELECT u.app_id, a.name, COALESCE(NULLIF(d.registrable_domain,''), e.ip_address), "
    "u.best_attr_rank, e.ip_address, u.remote_port, u.l4_protocol "
    "FROM app_endpoint_usage u JOIN application a ON a.app_id = u.app_id "
    "JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
    "LEFT JOIN domain d ON d.domain_id = u.domain_id "
    "WHERE u.usage_id > ?1 AND u.usage_id <= ?2 "
    "AND NOT EXISTS (SELECT 1 FROM domain od JOIN app_endpoint_usage o "
    "ON o.domain_id = od.domain_id WHERE COALESCE(d.registrable_domain,'') <> '' "
    "AND od.registrable_domain = d.registrable_domain AND +o.app_id = u.app_id "
    "AND o.usage_id <= ?1) "
    "AND NOT EXISTS (SELECT 1 FROM app_endpoint_usage o LEFT JOIN domain od "
    "ON od.domain_id = o.domain_id WHERE COALESCE(d.registrable_domain,'') = '' "
    "AND o.app_id = u.app_id AND o.endpoint_id = u.endpoint_id "
    "AND COALESCE(od.registrable_domain,'') = '' AND o.usage_id <= ?1) "
    "ORDER BY u.usage_id";

Result<std::optional<std::int64_t>> ReadMark(sqlite3* db) {
  Statement stmt = TRY(Statement::Prepare(db, "SELECT value FROM meta WHERE key = ?"));
  stmt.Bind(1, kNoticeMarkKey);
  // No row means no call has set a mark yet, which differs from a mark of 0, left by a call on an
  // empty inventory.
  if (!TRY(stmt.Step())) return std::nullopt;
  const std::string text = stmt.ColumnText(0);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole value has to be a number: "12x" is reported as corrupt and not read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(MakeError(ErrorCode::kCorrupt, "invalid {} {}", kNoticeMarkKey, Quote(text)));
  }
  return id;
}

}  // namespace

std::string_view NewPairsSql() { return kNewPairs; }

Result<std::vector<NewPair>> TakeNewPairs(Store& store, bool announce_first) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  // Begun before the mark is read, so that the mark, the rows and the new mark belong to one
  // transaction.
  Transaction tx = TRY(Transaction::Begin(db));
  const std::optional<std::int64_t> mark = TRY(ReadMark(db));
  std::int64_t newest = 0;
  {
    Statement stmt =
        TRY(Statement::Prepare(db, "SELECT COALESCE(MAX(usage_id),0) FROM app_endpoint_usage"));
    TRY(stmt.Step());
    newest = stmt.ColumnInt64(0);
  }
  // Nothing was added since the mark, so it is left as it is. Without a mark the call goes on even
  // for an empty table, and stores 0.
  if (mark && *mark >= newest) return std::vector<NewPair>();

  std::vector<NewPair> pairs;
  if (mark || announce_first) {
    // Keyed by application id and not by name, so two applications with the same name keep
    // separate pairs.
    std::map<std::pair<std::int64_t, std::string>, std::size_t> seen;  // -> index in pairs
    std::vector<std::int64_t> apps;                                    // of each pair
    Statement stmt = TRY(Statement::Prepare(db, kNewPairs));
    // Without a mark the lower end is 0, so no row counts as earlier and each pair held is new.
    stmt.Bind(1, mark.value_or(0)).Bind(2, newest);
    while (TRY(stmt.Step())) {
      NewPair pair{.app = stmt.ColumnText(1),
                   .target = stmt.ColumnText(2),
                   .attribution = model::AttributionFromRank(stmt.ColumnInt64(3)),
                   .ip = stmt.ColumnText(4),
                   .port = stmt.ColumnInt64(5),
                   .protocol = stmt.ColumnText(6)};
      // The key takes a copy of the target before `pair` is moved from, and the index is the place
      // the pair gets if it is added.
      const auto [it, added] = seen.try_emplace({stmt.ColumnInt64(0), pair.target}, pairs.size());
      if (added) {
        pairs.push_back(std::move(pair));
        apps.push_back(stmt.ColumnInt64(0));
      } else if (model::Outranks(pair.attribution, pairs[it->second].attribution)) {
        // Replaced in place, so the pair keeps the position of its first row and `apps` still
        // lines up with `pairs`.
        pairs[it->second] = std::move(pair);
      }
    }
    if (!pairs.empty()) {
      std::unordered_map<std::int64_t, AppFacts> facts = TRY(ReadAppFacts(db));
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (const auto f = facts.find(apps[i]); f != facts.end()) pairs[i].facts = f->second;
      }
    }
  }
  // Stored even when the rows were not read, which is how a silent first call learns them.
  TRY(Store::SetMeta(conn, kNoticeMarkKey, std::to_string(newest)));
  TRY(tx.Commit());
  return pairs;
}

}  // namespace vantrel::store
