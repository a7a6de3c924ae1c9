// A fleet server in memory for tests, and the faults it can be told to have.
//
// It keeps the fleet's tables as ClickHouse's ReplacingMergeTree holds them once merged: per
// table, one row per sorting key, the one with the greatest version (the later on a tie). Inserts
// come as a push sends them (INSERT INTO t (cols) FORMAT TabSeparated, or INSERT INTO t FORMAT
// JSONEachRow); other statements are recorded and answered with an empty body.
#ifndef VANTREL_FLEET_FLEET_TESTING_H_
#define VANTREL_FLEET_FLEET_TESTING_H_

#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "fleet/tables.h"

namespace vantrel::fleet::testing {

class FakeServer final : public Server {
 public:
  // What an insert meets: the faults planned, one each, in order; then none.
  enum class Fault {
    kNone,
    kDown,     // refused before any row is taken: kIO
    kCut,      // the connection drops after the first `rows` rows were taken: kIO
    kLostAck,  // every row taken, then the answer lost: kIO
    kTwice,    // every row taken twice (a proxy that sent the request again), one answer: ok
  };
  struct Planned {
    Fault fault = Fault::kNone;
    std::size_t rows = 0;  // kCut only
  };
  std::deque<Planned> plan;

  // A row (its columns by name) that the server refuses, as a stricter table would: a non-empty
  // answer refuses the whole request with it, and code `refusal`, taking nothing.
  std::function<std::string(const std::map<std::string, std::string>& row)> refuse;
  ErrorCode refusal = ErrorCode::kInvalidArgument;

  using Row = std::map<std::string, std::string>;
  // Per table: the sorting key's values, and the row kept under it.
  std::map<std::string, std::map<std::vector<std::string>, Row>> tables;
  std::vector<std::pair<std::string, Row>> taken;  // every row taken, in order, copies too
  std::vector<std::string> statements;             // the statements that are no insert
  int requests = 0;
  // The columns each table has, as system.columns answers them; a table not named has none.
  std::map<std::string, std::vector<std::string>> table_columns;

  explicit FakeServer(std::string database = "fleet") {
    target_.base = "http://fake.invalid:8123/";
    target_.database = std::move(database);
  }

  const Target& GetTarget() const override { return target_; }

  // The rows kept in `table`, in key order.
  std::vector<Row> Rows(std::string_view table) const {
    std::vector<Row> out;
    if (const auto it = tables.find(std::string(table)); it != tables.end()) {
      for (const auto& [key, row] : it->second) out.push_back(row);
    }
    return out;
  }

 protected:
  Result<std::string> Send(std::string_view sql, std::string_view body) override {
    ++requests;
    constexpr std::string_view kInsert = "INSERT INTO ";
    if (!sql.starts_with(kInsert)) {
      statements.emplace_back(sql);
      constexpr std::string_view kTable = "table = '";
      if (const auto at = sql.find(kTable);
          sql.find("FROM system.columns") != std::string_view::npos &&
          at != std::string_view::npos) {
        const std::string_view rest = sql.substr(at + kTable.size());
        std::string answer;
        if (const auto it = table_columns.find(std::string(rest.substr(0, rest.find('\''))));
            it != table_columns.end()) {
          for (const std::string& name : it->second) answer += name + "\n";
        }
        return answer;
      }
      return std::string();
    }
    sql.remove_prefix(kInsert.size());
    const std::string table(sql.substr(0, sql.find_first_of(" (")));
    std::vector<std::string> columns;
    if (const auto open = sql.find('('); open != std::string_view::npos) {
      std::string_view list = sql.substr(open + 1, sql.find(')') - open - 1);
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        while (name.starts_with(' ')) name.remove_prefix(1);
        columns.emplace_back(name);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    const bool json = sql.ends_with("FORMAT JSONEachRow");
    std::vector<Row> rows;
    while (!body.empty()) {
      const auto eol = body.find('\n');
      const std::string_view line = body.substr(0, eol);
      body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
      rows.push_back(json ? JsonRow(line) : TabRow(columns, line));
    }
    if (refuse) {
      for (const Row& row : rows) {
        if (std::string why = refuse(row); !why.empty()) return Fail(Error(why, refusal));
      }
    }
    const Planned planned = plan.empty() ? Planned{} : plan.front();
    if (!plan.empty()) plan.pop_front();
    switch (planned.fault) {
      case Fault::kNone: Take(table, rows, rows.size()); return std::string();
      case Fault::kDown: return Fail(Error("fake server is down", ErrorCode::kIO));
      case Fault::kCut:
        Take(table, rows, planned.rows);
        return Fail(Error("fake server: connection reset", ErrorCode::kIO));
      case Fault::kLostAck:
        Take(table, rows, rows.size());
        return Fail(Error("fake server: connection reset", ErrorCode::kIO));
      case Fault::kTwice:
        Take(table, rows, rows.size());
        Take(table, rows, rows.size());
        return std::string();
    }
    return std::string();
  }

 private:
  Target target_;

  static Row JsonRow(std::string_view line) {
    Row row;
    const nlohmann::json object = nlohmann::json::parse(line);
    for (const auto& [name, value] : object.items()) {
      row[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return row;
  }

  static Row TabRow(const std::vector<std::string>& columns, std::string_view line) {
    const std::vector<std::string> fields = TabSeparatedFields(line);
    Row row;
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
      row[columns[i]] = fields[i];
    }
    if (columns.empty()) row["line"] = std::string(line);
    return row;
  }

  // The sorting key of the fleet's tables; any other table's is the whole row.
  static std::vector<std::string> Key(std::string_view table, const Row& row) {
    std::vector<std::string> names;
    if (table == kAppsTable) {
      names = {"host_id", "app_key"};
    } else if (table == kUsageTable) {
      names = {"host_id", "app_key", "domain", "ip", "port", "protocol"};
    } else if (table == kDailyTable) {
      names = {"host_id", "app_key", "domain", "ip", "port", "protocol", "day"};
    } else {
      std::vector<std::string> all;
      for (const auto& [name, value] : row) all.push_back(name + "=" + value);
      return all;
    }
    std::vector<std::string> key;
    for (const std::string& name : names) {
      const auto it = row.find(name);
      key.push_back(it == row.end() ? std::string() : it->second);
    }
    return key;
  }

  static std::uint64_t Version(const Row& row) {
    const auto it = row.find("version");
    std::uint64_t version = 0;
    if (it != row.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), version);
    return version;
  }

  void Take(const std::string& table, const std::vector<Row>& rows, std::size_t count) {
    for (std::size_t i = 0; i < count && i < rows.size(); ++i) {
      taken.emplace_back(table, rows[i]);
      auto [it, inserted] = tables[table].try_emplace(Key(table, rows[i]), rows[i]);
      if (!inserted && Version(rows[i]) >= Version(it->second)) it->second = rows[i];
    }
  }
};

}  // namespace vantrel::fleet::testing

#endif  // VANTREL_FLEET_FLEET_TESTING_H_
