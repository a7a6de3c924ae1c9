/*
 * Stores finished command runs through Ingest and reads them back through Store. InsertRun works
 * on the connection and flow-id range of its Ingest batch, so a run's flows have to be inserted
 * before it is called; it marks them with the new run id and then sums them into run_destination
 * rows. The readers each acquire a connection of their own. A run read back carries only the count
 * of its destinations; the destinations and lookups themselves come from separate queries by run
 * id.
 */
#include "store/run.h"

#include <charconv>

#include "base/strings.h"
#include "store/app_facts.h"
#include "store/ingest.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

constexpr const char* kInsertRun =
    "INSERT INTO run (command, started_at, ended_at, exit_status, collector_host) "
    "VALUES (?,?,?,?,?) RETURNING run_id";
// BETWEEN includes both ends: a batch whose first flow is 2 and last is 4 links flows 2, 3 and 4.
constexpr const char* kLinkFlows =
    "UPDATE flow_observation SET run_id = ?1 WHERE flow_id BETWEEN ?2 AND ?3";
// GROUP BY comes before ON CONFLICT, as an INSERT ... SELECT with an upsert clause needs.
constexpr const char* kSumDestinations =
    "INSERT INTO run_destination (run_id, process_id, endpoint_id, domain_id, remote_port, "
    "l4_protocol, best_attr_rank, flow_count, bytes_out, bytes_in) "
    "SELECT run_id, process_id, endpoint_id, domain_id, remote_port, l4_protocol, "
    "MAX(attribution_rank), SUM(connections), SUM(COALESCE(bytes_out, 0)), "
    "SUM(COALESCE(bytes_in, 0)) "
    "FROM flow_observation WHERE run_id = ?1 "
    "GROUP BY process_id, endpoint_id, domain_id, remote_port, l4_protocol "
    "ON CONFLICT DO NOTHING";

// Two spellings of a name that resolve to the same domain id would make the same row twice; the
// conflict clause keeps one instead of failing the run.
constexpr const char* kInsertLookup =
    "INSERT INTO run_lookup (run_id, process_name, domain_id, endpoint_id) VALUES (?,?,?,?) "
    "ON CONFLICT DO NOTHING";

// RunFrom reads these columns by position, so the two must change together. The trailing space
// lets callers append their own WHERE or ORDER BY.
constexpr const char* kRunColumns =
    "SELECT r.run_id, r.command, r.started_at, r.ended_at, r.exit_status, "
    "COALESCE(r.collector_host, ''), "
    "(SELECT COUNT(*) FROM run_destination d WHERE d.run_id = r.run_id) FROM run r ";

// The statement must be standing on a row of kRunColumns. The lookups stay empty here.
RunRecord RunFrom(const Statement& s) {
  RunRecord r;
  r.id = s.ColumnInt64(0);
  r.command = s.ColumnText(1);
  r.started_at = s.ColumnText(2);
  r.ended_at = s.ColumnText(3);
  r.exit_status = static_cast<int>(s.ColumnInt64(4));
  r.host = s.ColumnText(5);
  r.destinations = s.ColumnInt64(6);
  return r;
}

}  // namespace

Result<std::int64_t> Ingest::InsertRun(const RunRecord& run) {
  sqlite3* db = conn_->Db();
  Statement insert = TRY(Statement::Prepare(db, kInsertRun));
  insert.Bind(1, run.command)
      .Bind(2, run.started_at)
      .Bind(3, run.ended_at)
      .Bind(4, std::int64_t{run.exit_status})
      .BindTextOrNull(5, run.host);
  // RETURNING hands the new id back as a row, so the first step must yield one. The id is read
  // before the second step, which runs the statement to its end and leaves no row to read.
  if (!TRY(insert.Step())) return Fail(Error("insert run returned no row"));
  const std::int64_t id = insert.ColumnInt64(0);
  TRY(insert.Step());
  if (!run.lookups.empty()) {
    Statement lookup = TRY(Statement::Prepare(db, kInsertLookup));
    for (const ObservedLookup& l : run.lookups) {
      const std::int64_t domain_id = TRY(UpsertDomain(l.name, ""));
      const std::int64_t endpoint_id = TRY(UpsertEndpoint(l.ip));
      // One prepared statement serves all lookups, so each pass has to reset it before the next
      // binds.
      lookup.Bind(1, id).Bind(2, l.process).Bind(3, domain_id).Bind(4, endpoint_id);
      TRY(lookup.RunAndReset());
    }
  }
  // A zero first id means the batch wrote no flows: the run is then stored without destinations.
  if (first_flow_id_ != 0) {
    Statement link = TRY(Statement::Prepare(db, kLinkFlows));
    link.Bind(1, id).Bind(2, first_flow_id_).Bind(3, last_flow_id_);
    TRY(link.Run());
    // The sum selects flows by run_id, so it finds nothing unless the link above has run first.
    // Two flows to one destination with 10 and 20 bytes out become one row with 30.
    Statement sum = TRY(Statement::Prepare(db, kSumDestinations));
    sum.Bind(1, id);
    TRY(sum.Run());
  }
  return id;
}

Result<std::vector<RunRecord>> ReadRuns(Store& store) {
  // Declared before the statement, so that it is destroyed after it.
  const Conn conn = store.Acquire();
  std::vector<RunRecord> runs;
  Statement s = TRY(Statement::Prepare(conn.Db(), std::string(kRunColumns) + "ORDER BY r.run_id"));
  while (TRY(s.Step())) runs.push_back(RunFrom(s));
  return runs;
}

Result<RunRecord> FindRun(Store& store, std::string_view which) {
  std::int64_t id = 0;
  const bool last = which == "last";
  if (!last) {
    const char* end = which.data() + which.size();
    // The whole text has to be a positive number: "1x" stops before the end, an empty text and one
    // too large for 64 bits set ec, and "0" parses but is refused by the range check.
    auto [p, ec] = std::from_chars(which.data(), end, id);
    if (ec != std::errc() || p != end || id <= 0) {
      return Fail(MakeError(ErrorCode::kInvalidArgument,
                            "invalid run {} (want a run number or \"last\")", Quote(which)));
    }
  }
  const auto missing = [&] {
    return Fail(last ? MakeError(ErrorCode::kNotFound, "no runs stored yet")
                     : MakeError(ErrorCode::kNotFound, "no run {}", id));
  };
  const Conn conn = store.Acquire();
  Statement s = TRY(Statement::Prepare(
      conn.Db(), std::string(kRunColumns) +
                     (last ? "ORDER BY r.run_id DESC LIMIT 1" : "WHERE r.run_id = ?1")));
  // The query for "last" has no parameter, so there is nothing to bind for it.
  if (!last) s.Bind(1, id);
  if (!TRY(s.Step())) return missing();
  return RunFrom(s);
}

Result<std::vector<RunDestination>> ReadRunDestinations(Store& store, std::int64_t run_id) {
  const Conn conn = store.Acquire();
  // The domain is joined with LEFT JOIN, since an address-only destination has none and would
  // otherwise vanish. "IS NULL" sorts as 0 or 1, which puts the named destinations first.
  Statement s = TRY(Statement::Prepare(
      conn.Db(),
      "SELECT p.process_name, COALESCE(dm.fqdn, ''), COALESCE(dm.registrable_domain, ''), "
      "e.ip_address, d.remote_port, d.l4_protocol, d.best_attr_rank, d.flow_count, d.bytes_out, "
      "d.bytes_in, COALESCE(p.executable_path, ''), COALESCE(p.unit, ''), " +
          std::string(kPackageContainerColumns) +
          " FROM run_destination d "
          "JOIN process p ON p.process_id = d.process_id "
          "JOIN application a ON a.app_id = p.app_id "
          "JOIN endpoint e ON e.endpoint_id = d.endpoint_id "
          "LEFT JOIN domain dm ON dm.domain_id = d.domain_id "
          "WHERE d.run_id = ?1 "
          "ORDER BY p.process_name, COALESCE(p.executable_path, ''), dm.fqdn IS NULL, "
          "dm.fqdn COLLATE NOCASE, e.ip_address, d.remote_port, d.l4_protocol"));
  s.Bind(1, run_id);
  std::vector<RunDestination> out;
  while (TRY(s.Step())) {
    RunDestination d;
    d.process = s.ColumnText(0);
    d.domain = s.ColumnText(1);
    d.registrable_domain = s.ColumnText(2);
    d.ip = s.ColumnText(3);
    d.port = s.ColumnInt64(4);
    d.protocol = s.ColumnText(5);
    d.attribution = model::AttributionFromRank(static_cast<int>(s.ColumnInt64(6)));
    d.flows = s.ColumnInt64(7);
    d.bytes_out = s.ColumnInt64(8);
    d.bytes_in = s.ColumnInt64(9);
    d.executable = s.ColumnText(10);
    d.unit = s.ColumnText(11);
    // Twelve columns, 0 to 11, come before kPackageContainerColumns; a column added ahead of them
    // must move this index too.
    PackageContainerAt(s, 12, d.package, d.package_checked, d.container);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<RunLookup>> ReadRunLookups(Store& store, std::int64_t run_id) {
  const Conn conn = store.Acquire();
  std::vector<RunLookup> out;
  Statement s = TRY(Statement::Prepare(
      conn.Db(),
      "SELECT l.process_name, d.fqdn, e.ip_address FROM run_lookup l "
      "JOIN domain d ON d.domain_id = l.domain_id JOIN endpoint e ON e.endpoint_id = l.endpoint_id "
      "WHERE l.run_id = ?1 ORDER BY l.process_name, d.fqdn COLLATE NOCASE, e.ip_address"));
  s.Bind(1, run_id);
  while (TRY(s.Step())) out.push_back({s.ColumnText(0), s.ColumnText(1), s.ColumnText(2)});
  return out;
}

}  // namespace vantrel::store
