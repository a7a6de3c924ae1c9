// The floor of `vantrel export -f json`: one SELECT of the same rows and columns (each usage row
// with its application's name, bundle id and platform, in the inventory's order), each row
// dumped by the JSON library as an indented object with the export's keys, written to standard
// output. No grouping per application, no process names, no HTML-safe pass.
//
//   export_floor DB > /dev/null
#include <sqlite3.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr const char* kSql =
    "SELECT a.name, COALESCE(a.bundle_id,''), a.platform, COALESCE(d.fqdn,'') AS domain, "
    "COALESCE(d.registrable_domain,''), e.ip_address, u.remote_port, u.l4_protocol, "
    "u.best_attr_rank, u.first_seen, u.last_seen, u.observation_count, "
    "COALESCE(u.total_bytes_out,0), COALESCE(u.total_bytes_in,0) "
    "FROM app_endpoint_usage u JOIN endpoint e ON e.endpoint_id = u.endpoint_id "
    "LEFT JOIN domain d ON d.domain_id = u.domain_id JOIN application a ON a.app_id = u.app_id "
    "ORDER BY a.name COLLATE NOCASE, a.app_id, (domain = '') ASC, domain COLLATE NOCASE, "
    "u.remote_port";

std::string Text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? text : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_floor DB\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::vector<char> buffer(64 * 1024);
  std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
  std::fputs("[\n", stdout);
  bool first = true;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    nlohmann::ordered_json row;
    row["app"] = Text(stmt, 0);
    row["bundle_id"] = Text(stmt, 1);
    row["platform"] = Text(stmt, 2);
    row["domain"] = Text(stmt, 3);
    row["registrable_domain"] = Text(stmt, 4);
    row["ip"] = Text(stmt, 5);
    row["port"] = sqlite3_column_int64(stmt, 6);
    row["protocol"] = Text(stmt, 7);
    row["attribution"] = sqlite3_column_int64(stmt, 8);
    row["first_seen"] = Text(stmt, 9);
    row["last_seen"] = Text(stmt, 10);
    row["count"] = sqlite3_column_int64(stmt, 11);
    row["bytes_out"] = sqlite3_column_int64(stmt, 12);
    row["bytes_in"] = sqlite3_column_int64(stmt, 13);
    const std::string text =
        row.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!first) std::fputs(",\n", stdout);
    first = false;
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fputs("\n]\n", stdout);
  std::fflush(stdout);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "export_floor: step failed\n");
    return 1;
  }
  return 0;
}
