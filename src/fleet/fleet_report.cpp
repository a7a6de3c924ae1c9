#include "fleet/fleet_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "fleet/push.h"
#include "fleet/tables.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::fleet {
namespace {

using nlohmann::json;

// The fields of a row. Errors (kCorrupt) name the field.
Result<const json*> Field(const json& row, std::string_view key) {
  const auto it = row.find(key);
  if (it == row.end()) return Fail(MakeError(ErrorCode::kCorrupt, "it has no {}", key));
  return &*it;
}

Result<std::string> TextField(const json& row, std::string_view key) {
  const json* value = TRY(Field(row, key));
  if (!value->is_string()) return Fail(MakeError(ErrorCode::kCorrupt, "its {} is not text", key));
  return value->get<std::string>();
}

// A whole decimal number in `text`, if it is one that fits.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size()) return out;
  return std::nullopt;
}

// ClickHouse writes 64-bit numbers as strings in JSON, smaller ones as numbers.
Result<std::int64_t> NumberField(const json& row, std::string_view key) {
  const json* value = TRY(Field(row, key));
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  } else if (value->is_string()) {
    if (const auto number = WholeNumber(value->get_ref<const std::string&>())) return *number;
  }
  return Fail(MakeError(ErrorCode::kCorrupt, "its {} {} is not a number up to {}", key,
                        EscapeForTerminal(value->dump()), INT64_MAX));
}

// The columns of a destination row as ReadFleetInventory reads them, and whether ClickHouse
// writes each as a JSON number (a number narrower than 64 bits) rather than as text.
struct Column {
  std::string_view name;
  bool json_number;
};
constexpr Column kDestinationColumns[] = {
    {"host_id", false},       {"app_key", false},      {"domain", false},
    {"registrable_domain", false}, {"ip", false},      {"port", true},
    {"protocol", false},      {"attribution_rank", true}, {"first_seen_ms", false},
    {"last_seen_ms", false},  {"count", false},        {"bytes_out", false},
    {"bytes_in", false},
};
// The usage table's sorting key among them (host_id, app_key, domain, ip, port, protocol).
constexpr std::size_t kDestinationKey[] = {0, 1, 2, 4, 5, 6};

// A row of a TabSeparated answer of kDestinationColumns, read by the same rules as the JSON
// object ClickHouse would have written for it: a field is shown as that object shows it.
struct TabRow {
  const std::vector<std::string>& fields;

  // The column's position, or none.
  std::optional<std::size_t> Find(std::string_view key) const {
    for (std::size_t i = 0; i < std::size(kDestinationColumns); ++i) {
      if (kDestinationColumns[i].name == key) return i;
    }
    return std::nullopt;
  }
  std::string Shown(std::size_t i) const {
    return kDestinationColumns[i].json_number ? EscapeForTerminal(fields[i]) : Quote(fields[i]);
  }
};

Result<std::size_t> Field(const TabRow& row, std::string_view key) {
  const auto i = row.Find(key);
  if (!i) return Fail(MakeError(ErrorCode::kCorrupt, "it has no {}", key));
  return *i;
}

Result<std::string> TextField(const TabRow& row, std::string_view key) {
  return row.fields[TRY(Field(row, key))];
}

Result<std::int64_t> NumberField(const TabRow& row, std::string_view key) {
  const std::size_t i = TRY(Field(row, key));
  if (const auto number = WholeNumber(row.fields[i])) return *number;
  return Fail(MakeError(ErrorCode::kCorrupt, "its {} {} is not a number up to {}", key,
                        row.Shown(i), INT64_MAX));
}

Result<std::vector<std::string>> TextList(const json& row, std::string_view key) {
  const json* value = TRY(Field(row, key));
  std::vector<std::string> out;
  if (value->is_array()) {
    for (const json& item : *value) {
      if (!item.is_string()) break;
      out.push_back(item.get<std::string>());
    }
    if (out.size() == value->size()) return out;
  }
  return Fail(MakeError(ErrorCode::kCorrupt, "its {} is not a list of texts", key));
}

// The last millisecond of year 9999: a later time is not one that a host recorded.
constexpr std::int64_t kLastTimeMillis = 253402300799999;

template <class Row>
Result<std::string> TimeField(const Row& row, std::string_view key) {
  const std::int64_t ms = TRY(NumberField(row, key));
  if (ms < 0 || ms > kLastTimeMillis) {
    return Fail(MakeError(ErrorCode::kCorrupt, "its {} {} is not a time", key, ms));
  }
  return FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// How a line names a row: the fields of `keys` that it has, (host_name "a", app "b").
std::string RowName(const json& row, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const std::string_view key : keys) {
    const auto it = row.find(key);
    if (it == row.end()) continue;
    out += out.empty() ? "(" : ", ";
    out += fmt::format("{} {}", key,
                       it->is_string() ? Quote(it->get<std::string>())
                                       : EscapeForTerminal(it->dump()));
  }
  return out.empty() ? "(no key)" : out + ")";
}

std::string RowName(const TabRow& row, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const std::string_view key : keys) {
    if (const auto i = row.Find(key)) out += fmt::format("{}{} {}", out.empty() ? "(" : ", ", key, row.Shown(*i));
  }
  return out.empty() ? "(no key)" : out + ")";
}

// Calls `row` for one row; a row it fails on is named in `skipped`.
template <class Row, class RowFn>
void ReadRow(const Row& value, std::string_view table,
             std::initializer_list<std::string_view> keys, RowNotes& skipped, RowFn& row) {
  if (const Status read = row(value); !read) {
    skipped.Add(fmt::format("skipped a row of {} {}: {}", table, RowName(value, keys),
                            read.error().Message()));
  }
}

// A line of an answer as a note shows it: escaped, and cut short.
std::string ShownLine(std::string_view line) {
  constexpr std::size_t kShown = 120;
  return EscapeForTerminal(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
}

// Calls `line` for each line of `answer`.
template <class LineFn>
void EachLine(std::string_view answer, LineFn&& line) {
  while (!answer.empty()) {
    const std::size_t eol = answer.find('\n');
    if (eol != 0) line(answer.substr(0, eol));
    answer = eol == std::string_view::npos ? std::string_view() : answer.substr(eol + 1);
  }
}

// Calls `row` for each line of a JSONEachRow answer. A line that is not a JSON object, or
// that `row` fails on, is left out and named in `skipped`; the others still count.
template <class RowFn>
Status EachRow(Server& server, const std::string& sql, std::string_view table,
               std::initializer_list<std::string_view> keys, RowNotes& skipped, RowFn&& row) {
  const std::string answer = TRY(server.Run(sql + " FORMAT JSONEachRow"));
  EachLine(answer, [&](std::string_view line) {
    // ClickHouse writes a text's bytes as they are stored, UTF-8 or not. JSON's own characters
    // are ASCII, so making the line valid by the tables' rule changes the texts alone, each
    // as if it had been pushed through it.
    const json value = json::parse(FleetText(line), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      skipped.Add(
          fmt::format("skipped a row of {} that is not JSON: {}", table, ShownLine(line)));
      return;
    }
    ReadRow(value, table, keys, skipped, row);
  });
  return Ok();
}

std::string DestinationColumnList() {
  std::string out;
  for (const Column& c : kDestinationColumns) out += (out.empty() ? "" : ", ") + std::string(c.name);
  return out;
}

// Calls `row` for the newest copy of each destination in a TabSeparated answer of
// kDestinationColumns and then the version: what FINAL would keep, taken here because the
// server's FINAL merges in one thread. Each row reaches `row` as the JSON object ClickHouse
// would have written it (TabRow), so that rows read either way are read, and named, alike.
template <class RowFn>
Status EachNewestRow(Server& server, const std::string& sql, std::string_view table,
                     std::initializer_list<std::string_view> keys, RowNotes& skipped,
                     RowFn&& row) {
  constexpr std::size_t kFields = std::size(kDestinationColumns) + 1;
  // As in EachRow, the tables' rule may be applied to the whole answer: TabSeparated's own
  // characters are ASCII.
  const std::string answer = FleetText(TRY(server.Run(sql + " FORMAT TabSeparated")));
  std::vector<std::vector<std::string>> newest;
  std::vector<std::uint64_t> versions;
  std::unordered_map<std::string, std::size_t> index;
  EachLine(answer, [&](std::string_view line) {
    std::vector<std::string> fields = TabSeparatedFields(line);
    std::uint64_t version = 0;
    const std::string& last = fields.back();
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), version);
    if (fields.size() != kFields || ec != std::errc() || end != last.data() + last.size()) {
      skipped.Add(fmt::format("skipped a row of {} that is not {} fields: {}", table, kFields,
                              ShownLine(line)));
      return;
    }
    std::string key;
    for (const std::size_t i : kDestinationKey) (key += fields[i]) += '\0';
    const auto [it, added] = index.try_emplace(std::move(key), newest.size());
    if (added) {
      newest.push_back(std::move(fields));
      versions.push_back(version);
    } else if (version >= versions[it->second]) {
      newest[it->second] = std::move(fields);
      versions[it->second] = version;
    }
  });
  for (const std::vector<std::string>& fields : newest) {
    const TabRow value{fields};
    ReadRow(value, table, keys, skipped, row);
  }
  return Ok();
}

std::string DayOf(std::int64_t ms) {
  const std::string stamp =
      FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  return stamp.substr(0, 10);
}

// The window of a query in ms since the epoch.
struct WindowMillis {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> new_ms;
};

Result<WindowMillis> WindowOf(const store::Window& window) {
  WindowMillis out;
  if (window.kind == store::Window::Kind::kAll) return out;
  const auto start = ParseTimestampMillis(window.start);
  if (!start) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "the window starts before 1970 or at no time: {}", Quote(window.start)));
  }
  (window.kind == store::Window::Kind::kSeen ? out.since_ms : out.new_ms) = *start;
  return out;
}

// The usage rows the query asks for, in kDestinationColumns. A window of new pairs reads the
// rows of the pairs first seen in it, together in kUsageByPairTable, every copy of each (read
// with EachNewestRow).
std::string DestinationSql(const FleetQuery& fleet_query, const WindowMillis& window) {
  std::string filter;
  if (!fleet_query.host.empty()) {
    filter = " WHERE host_name = " + SqlString(FleetText(fleet_query.host));
  }
  const std::string columns = DestinationColumnList();
  if (window.new_ms) {
    return fmt::format(
        "SELECT {}, version FROM {}{} (app, pair) IN (SELECT app, pair FROM {} "
        "GROUP BY app, pair HAVING minMerge(first_seen_ms) >= {})",
        columns, kUsageByPairTable, filter.empty() ? " WHERE" : filter + " AND", kFirstSeenTable,
        *window.new_ms);
  }
  if (!window.since_ms) return fmt::format("SELECT {} FROM {} FINAL{}", columns, kUsageTable, filter);
  // The window's own activity: the day rows from its first day on, filtered inside, where
  // the sums' names do not hide the columns.
  filter +=
      fmt::format("{} day >= toDate({}) AND last_seen_ms >= {}", filter.empty() ? " WHERE" : " AND",
                  SqlString(DayOf(*window.since_ms)), *window.since_ms);
  return fmt::format(
      "SELECT host_id, app_key, domain, any(registrable_domain) AS registrable_domain, ip, "
      "port, protocol, max(attribution_rank) AS attribution_rank, "
      "min(first_seen_ms) AS first_seen_ms, max(last_seen_ms) AS last_seen_ms, "
      "sum(count) AS count, sum(bytes_out) AS bytes_out, sum(bytes_in) AS bytes_in "
      "FROM (SELECT * FROM {} FINAL{}) GROUP BY host_id, app_key, domain, ip, port, protocol",
      kDailyTable, filter);
}

}  // namespace

Result<FleetInventory> ReadFleetInventory(Server& server, const FleetQuery& fleet_query) {
  const store::Query& asked = fleet_query.query;
  if (asked.page.limit != 0 || asked.page.cursor || asked.page.offset != 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "a fleet report is read whole: no page"));
  }
  const WindowMillis window = TRY(WindowOf(asked.window));
  const std::string where = fleet_query.host.empty()
                                ? ""
                                : " WHERE host_name = " + SqlString(FleetText(fleet_query.host));
  FleetInventory inventory;
  std::vector<store::AppRow>& apps = inventory.apps;
  std::map<std::pair<std::string, std::string>, std::size_t> index;  // (host id, app key)
  const auto read_app = [&](const json& row) -> Status {
    store::AppRow app;
    app.app_id = static_cast<std::int64_t>(apps.size());
    app.host = TRY(TextField(row, "host_name"));
    app.name = TRY(TextField(row, "app"));
    app.bundle_id = TRY(TextField(row, "bundle_id"));
    app.platform = TRY(TextField(row, "platform"));
    app.processes = TRY(TextList(row, "processes"));
    app.executables = TRY(TextList(row, "executables"));
    std::sort(app.executables.begin(), app.executables.end());
    app.executables.erase(std::unique(app.executables.begin(), app.executables.end()),
                          app.executables.end());
    index[{TRY(TextField(row, "host_id")), TRY(TextField(row, "app_key"))}] = apps.size();
    apps.push_back(std::move(app));
    return Ok();
  };
  std::int64_t orphans = 0;
  const auto read_destination = [&](const auto& row) -> Status {
    const std::string host_id = TRY(TextField(row, "host_id"));
    const std::string app_key = TRY(TextField(row, "app_key"));
    const std::int64_t port = TRY(NumberField(row, "port"));
    if (port < 0 || port > 65535) {
      return Fail(MakeError(ErrorCode::kCorrupt, "its port {} is not one", port));
    }
    std::string protocol = TRY(TextField(row, "protocol"));
    store::Destination dest{
        .domain = TRY(TextField(row, "domain")),
        .registrable_domain = TRY(TextField(row, "registrable_domain")),
        .ip = TRY(TextField(row, "ip")),
        .port = port,
        .protocol = protocol,
        .l7 = store::L7Of(port, protocol),
        .attribution = model::AttributionFromRank(TRY(NumberField(row, "attribution_rank"))),
        .first_seen = TRY(TimeField(row, "first_seen_ms")),
        .last_seen = TRY(TimeField(row, "last_seen_ms")),
        .count = TRY(NumberField(row, "count")),
        .bytes_out = TRY(NumberField(row, "bytes_out")),
        .bytes_in = TRY(NumberField(row, "bytes_in")),
    };
    const auto it = index.find({host_id, app_key});
    if (it == index.end()) {
      ++orphans;  // its application's row is still on its way, or was left out above
      return Ok();
    }
    if (store::Keeps(asked.filter.destination, dest)) {
      apps[it->second].destinations.push_back(std::move(dest));
    }
    return Ok();
  };
  TRY(EachRow(server,
              fmt::format("SELECT host_id, host_name, app_key, app, bundle_id, platform, "
                          "processes, executables FROM {} FINAL{}",
                          kAppsTable, where),
              kAppsTable, {"host_name", "app"}, inventory.skipped, read_app));
  const std::string destinations = DestinationSql(fleet_query, window);
  if (window.new_ms) {
    TRY(EachNewestRow(server, destinations, kUsageByPairTable,
                      {"host_id", "app_key", "domain", "ip", "port"}, inventory.skipped,
                      read_destination));
  } else {
    TRY(EachRow(server, destinations, window.since_ms ? kDailyTable : kUsageTable,
                {"host_id", "app_key", "domain", "ip", "port"}, inventory.skipped,
                read_destination));
  }
  if (orphans > 0) {
    inventory.skipped.Add(
        fmt::format("left out {} destination row(s) whose application has no row in {}", orphans,
                    kAppsTable),
        orphans);
  }
  // Applications left without destinations by a window or filter are not part of its answer.
  std::erase_if(apps, [&](const store::AppRow& app) { return !store::Keeps(asked.filter, app); });
  if (window.since_ms || window.new_ms || asked.filter.destination) {
    std::erase_if(apps, [](const store::AppRow& app) { return app.destinations.empty(); });
  }
  for (store::AppRow& app : apps) store::SortDestinations(app.destinations, asked.order);
  store::SortApps(apps);
  return inventory;
}

}  // namespace vantrel::fleet
