#include "fleet/fleet_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "fleet/push.h"
#include "fleet/tab_row.h"
#include "fleet/tables.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::fleet {
namespace {

using Kind = Column::Kind;

// The columns ReadFleetInventory reads, in the order it asks for them.
constexpr Column kAppColumns[] = {
    {"host_id", Kind::kText},       {"host_name", Kind::kText},       {"app_key", Kind::kText},
    {"app", Kind::kText},           {"bundle_id", Kind::kText},       {"platform", Kind::kText},
    {"processes", Kind::kTextList}, {"executables", Kind::kTextList},
};
// The Linux facts, read where the table has them (those added after the first release).
constexpr Column kAppFactColumns[] = {
    {"units", Kind::kTextList},
    {"package", Kind::kText},
    {"package_checked", Kind::kSmallNumber},
    {"container_runtime", Kind::kText},
    {"container_id", Kind::kText},
    {"container_name", Kind::kText},
    {"container_image", Kind::kText},
    {"pod_uid", Kind::kText},
};
constexpr Column kDestinationColumns[] = {
    {"host_id", Kind::kText},
    {"app_key", Kind::kText},
    {"domain", Kind::kText},
    {"registrable_domain", Kind::kText},
    {"ip", Kind::kText},
    {"port", Kind::kSmallNumber},
    {"protocol", Kind::kText},
    {"attribution_rank", Kind::kSmallNumber},
    {"first_seen_ms", Kind::kNumber},
    {"last_seen_ms", Kind::kNumber},
    {"count", Kind::kNumber},
    {"bytes_out", Kind::kNumber},
    {"bytes_in", Kind::kNumber},
};
// The destination columns and then the version, as a window of new pairs reads them.
constexpr Column kVersionedDestinationColumns[] = {
    kDestinationColumns[0],  kDestinationColumns[1],     kDestinationColumns[2],
    kDestinationColumns[3],  kDestinationColumns[4],     kDestinationColumns[5],
    kDestinationColumns[6],  kDestinationColumns[7],     kDestinationColumns[8],
    kDestinationColumns[9],  kDestinationColumns[10],    kDestinationColumns[11],
    kDestinationColumns[12], {"version", Kind::kNumber},
};
// The position of the column `name` among `columns`; columns.size() when none has that name.
constexpr std::size_t ColumnAt(std::span<const Column> columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return columns.size();
}

// The destination fields by position, in the order of kDestinationColumns, the same in both
// lists: a row of either is read without looking its columns up by name.
struct DestinationField {
  enum : std::size_t {
    kHostId,
    kAppKey,
    kDomain,
    kRegistrable,
    kIp,
    kPort,
    kProtocol,
    kRank,
    kFirstSeen,
    kLastSeen,
    kCount,
    kBytesOut,
    kBytesIn,
    kFields,
  };
};
static_assert(DestinationField::kFields == std::size(kDestinationColumns) &&
              ColumnAt(kDestinationColumns, "registrable_domain") ==
                  DestinationField::kRegistrable &&
              ColumnAt(kDestinationColumns, "protocol") == DestinationField::kProtocol &&
              ColumnAt(kDestinationColumns, "bytes_in") == DestinationField::kBytesIn);
constexpr std::size_t kVersion = ColumnAt(kVersionedDestinationColumns, "version");
static_assert(kVersion == std::size(kDestinationColumns));

std::string ColumnList(std::span<const Column> columns) {
  std::string out;
  for (const Column& c : columns) out += (out.empty() ? "" : ", ") + std::string(c.name);
  return out;
}

// The fields of a row, by name or by position. Errors (kCorrupt) name the field.
Result<std::size_t> Field(const TabRow& row, std::string_view key) {
  const auto i = row.Find(key);
  if (!i) return Fail(MakeError(ErrorCode::kCorrupt, "it has no {}", key));
  return *i;
}

// A text as a view into the row, for what is only looked up.
Result<std::string_view> TextView(const TabRow& row, std::string_view key) {
  return row.Field(TRY(Field(row, key)));
}

Result<std::string> TextField(const TabRow& row, std::string_view key) {
  return std::string(TRY(TextView(row, key)));
}

// A whole decimal number in `text`, if it is one that fits.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size()) return out;
  return std::nullopt;
}

Result<std::int64_t> NumberField(const TabRow& row, std::size_t i) {
  if (const auto number = WholeNumber(row.Field(i))) return *number;
  return Fail(MakeError(ErrorCode::kCorrupt, "its {} {} is not a number up to {}", row.Name(i),
                        row.Shown(i), INT64_MAX));
}

Result<std::int64_t> NumberField(const TabRow& row, std::string_view key) {
  return NumberField(row, TRY(Field(row, key)));
}

Result<std::vector<std::string>> TextList(const TabRow& row, std::string_view key) {
  if (auto list = TextListOf(row.Field(TRY(Field(row, key))))) return std::move(*list);
  return Fail(MakeError(ErrorCode::kCorrupt, "its {} is not a list of texts", key));
}

// The same for a field that a table made by an older vantrel lacks: empty then.
Result<std::vector<std::string>> OptionalTextList(const TabRow& row, std::string_view key) {
  if (!row.Find(key)) return std::vector<std::string>();
  return TextList(row, key);
}
Result<std::string> OptionalText(const TabRow& row, std::string_view key) {
  if (!row.Find(key)) return std::string();
  return TextField(row, key);
}

// The last millisecond of year 9999: a later time is not one that a host recorded.
constexpr std::int64_t kLastTimeMillis = 253402300799999;

Result<std::string> TimeField(const TabRow& row, std::size_t i) {
  const std::int64_t ms = TRY(NumberField(row, i));
  if (ms < 0 || ms > kLastTimeMillis) {
    return Fail(MakeError(ErrorCode::kCorrupt, "its {} {} is not a time", row.Name(i), ms));
  }
  return FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// How a line names a row: the fields of `keys` that it has, (host_name "a", app "b").
std::string RowName(const TabRow& row, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const std::string_view key : keys) {
    if (const auto i = row.Find(key)) {
      out += fmt::format("{}{} {}", out.empty() ? "(" : ", ", key, row.Shown(*i));
    }
  }
  return out.empty() ? "(no key)" : out + ")";
}

// Calls `row` for one row; a row it fails on is named in `skipped`.
template <class RowFn>
void ReadRow(const TabRow& value, std::string_view table,
             std::initializer_list<std::string_view> keys, RowNotes& skipped, RowFn& row) {
  if (const Status read = row(value); !read) {
    skipped.Add(fmt::format("skipped a row of {} {}: {}", table, RowName(value, keys),
                            read.error().Message()));
  }
}

// The TabSeparated answer to `sql`. ClickHouse writes a text's bytes as they are stored, UTF-8
// or not; TabSeparated's own characters are ASCII, so making the whole answer valid by the
// tables' rule changes the texts alone, each as if it had been pushed through it.
Result<std::string> TabAnswer(Server& server, const std::string& sql) {
  return FleetText(TRY(server.Run(sql + " FORMAT TabSeparated")));
}

// Calls `line` with each line of `answer` that is not empty.
template <class LineFn>
void EachText(std::string_view answer, LineFn&& line) {
  for (std::string_view rest = answer; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view text = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!text.empty()) line(text);
  }
}

// Names in `skipped` a line of `table` that is not `fields` fields.
void SkipMalformed(RowNotes& skipped, std::string_view table, std::size_t fields,
                   std::string_view text) {
  constexpr std::size_t kShown = 120;
  skipped.Add(fmt::format("skipped a row of {} that is not {} fields: {}{}", table, fields,
                          EscapeForTerminal(text.substr(0, kShown)),
                          text.size() > kShown ? "..." : ""));
}

// Calls `line` with each line of `answer` that has the fields of `columns`, split into `row`;
// a line that has not is named in `skipped`.
template <class LineFn>
void EachLine(std::string_view answer, std::span<const Column> columns, std::string_view table,
              RowNotes& skipped, LineFn&& line) {
  TabRow row;
  EachText(answer, [&](std::string_view text) {
    if (!row.Split(text, columns)) {
      SkipMalformed(skipped, table, columns.size(), text);
      return;
    }
    line(text, row);
  });
}

// Calls `row` for each row of the answer (see EachLine).
template <class RowFn>
void EachRow(std::string_view answer, std::span<const Column> columns, std::string_view table,
             std::initializer_list<std::string_view> keys, RowNotes& skipped, RowFn&& row) {
  EachLine(answer, columns, table, skipped, [&](std::string_view, const TabRow& value) {
    ReadRow(value, table, keys, skipped, row);
  });
}

// Calls `row` for the newest copy of each destination in an answer of
// kVersionedDestinationColumns: what FINAL would keep, taken here because the server's FINAL
// merges in one thread.
template <class RowFn>
void EachNewestRow(std::string_view answer, std::string_view table,
                   std::initializer_list<std::string_view> keys, RowNotes& skipped, RowFn&& row) {
  // A destination's key as the line writes it (equal texts are equal escaped): the usage
  // table's sorting key (host_id, app_key, domain, ip, port, protocol), two runs of adjacent
  // fields, each with the tabs inside it.
  using Key = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      return h(k.first) * 0x100000001b3ULL ^ h(k.second);
    }
  };
  struct Newest {
    std::string_view line;
    std::uint64_t version;
  };
  constexpr std::size_t kFields = std::size(kVersionedDestinationColumns);
  const auto lines = static_cast<std::size_t>(std::count(answer.begin(), answer.end(), '\n'));
  std::vector<Newest> newest;
  newest.reserve(lines);
  std::unordered_map<Key, std::size_t, KeyHash> index;
  index.reserve(lines);
  // Only the key and the version are read from every copy; the newest copies are read whole.
  EachText(answer, [&](std::string_view line) {
    std::array<std::size_t, kFields + 1> start{};  // start[i]: field i's first byte
    std::size_t fields = 1;
    for (std::size_t at = line.find('\t'); at != std::string_view::npos;
         at = line.find('\t', at + 1)) {
      if (fields == kFields) {
        ++fields;
        break;
      }
      start[fields++] = at + 1;
    }
    if (fields != kFields) {
      SkipMalformed(skipped, table, kFields, line);
      return;
    }
    start[kFields] = line.size() + 1;
    const auto run = [&](std::size_t from, std::size_t to) {  // fields from .. to-1
      return line.substr(start[from], start[to] - 1 - start[from]);
    };
    using F = DestinationField;
    const Key key{run(F::kHostId, F::kDomain + 1), run(F::kIp, F::kProtocol + 1)};
    // A version that is no number is as old as any: the row is still read.
    const std::uint64_t version =
        static_cast<std::uint64_t>(WholeNumber(run(kVersion, kVersion + 1)).value_or(0));
    const auto [it, added] = index.try_emplace(key, newest.size());
    if (added) {
      newest.push_back({line, version});
    } else if (version >= newest[it->second].version) {
      newest[it->second] = {line, version};
    }
  });
  TabRow value;
  for (const Newest& kept : newest) {
    value.Split(kept.line, kVersionedDestinationColumns);
    ReadRow(value, table, keys, skipped, row);
  }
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
// rows of the pairs first seen in it, which lie together in kUsageByPairTable, every copy of
// each, in kVersionedDestinationColumns (read with EachNewestRow).
std::string DestinationSql(const FleetQuery& fleet_query, const WindowMillis& window) {
  std::string filter;
  if (!fleet_query.host.empty()) {
    filter = " WHERE host_name = " + SqlString(FleetText(fleet_query.host));
  }
  if (window.new_ms) {
    return fmt::format(
        "SELECT {} FROM {}{} (app, pair) IN (SELECT app, pair FROM {} "
        "GROUP BY app, pair HAVING minMerge(first_seen_ms) >= {})",
        ColumnList(kVersionedDestinationColumns), kUsageByPairTable,
        filter.empty() ? " WHERE" : filter + " AND", kFirstSeenTable, *window.new_ms);
  }
  if (!window.since_ms) {
    return fmt::format("SELECT {} FROM {} FINAL{}", ColumnList(kDestinationColumns), kUsageTable,
                       filter);
  }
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

Result<FleetInventory> ReadFleetInventory(Server& server, const FleetQuery& fleet_query,
                                          Server* rows_server) {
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
  // The position of each (host id, application key) in `apps`.
  const auto app_key_of = [](std::string_view host_id, std::string_view app_key) {
    std::string key;
    key.reserve(host_id.size() + app_key.size() + 1);
    ((key += host_id) += '\0') += app_key;
    return key;
  };
  std::unordered_map<std::string, std::size_t> index;
  const auto read_app = [&](const TabRow& row) -> Status {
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
    app.units = TRY(OptionalTextList(row, "units"));
    std::sort(app.units.begin(), app.units.end());
    app.units.erase(std::unique(app.units.begin(), app.units.end()), app.units.end());
    app.package = TRY(OptionalText(row, "package"));
    app.package_checked =
        row.Find("package_checked") && TRY(NumberField(row, "package_checked")) != 0;
    app.container = {.runtime = TRY(OptionalText(row, "container_runtime")),
                     .id = TRY(OptionalText(row, "container_id")),
                     .name = TRY(OptionalText(row, "container_name")),
                     .image = TRY(OptionalText(row, "container_image")),
                     .pod_uid = TRY(OptionalText(row, "pod_uid"))};
    index[app_key_of(TRY(TextView(row, "host_id")), TRY(TextView(row, "app_key")))] = apps.size();
    apps.push_back(std::move(app));
    return Ok();
  };
  std::int64_t orphans = 0;
  std::string app;  // the key of a destination's application, kept between rows
  // A row split by kDestinationColumns or kVersionedDestinationColumns: its fields by position.
  const auto read_destination = [&](const TabRow& row) -> Status {
    using F = DestinationField;
    const std::int64_t port = TRY(NumberField(row, F::kPort));
    if (port < 0 || port > 65535) {
      return Fail(MakeError(ErrorCode::kCorrupt, "its port {} is not one", port));
    }
    std::string protocol(row.Field(F::kProtocol));
    store::Destination dest{
        .domain = std::string(row.Field(F::kDomain)),
        .registrable_domain = std::string(row.Field(F::kRegistrable)),
        .ip = std::string(row.Field(F::kIp)),
        .port = port,
        .protocol = protocol,
        .l7 = store::L7Of(port, protocol),
        .attribution = model::AttributionFromRank(TRY(NumberField(row, F::kRank))),
        .first_seen = TRY(TimeField(row, F::kFirstSeen)),
        .last_seen = TRY(TimeField(row, F::kLastSeen)),
        .count = TRY(NumberField(row, F::kCount)),
        .bytes_out = TRY(NumberField(row, F::kBytesOut)),
        .bytes_in = TRY(NumberField(row, F::kBytesIn)),
    };
    ((app.assign(row.Field(F::kHostId)) += '\0') += row.Field(F::kAppKey));
    const auto it = index.find(app);
    if (it == index.end()) {
      ++orphans;  // its application's row is still on its way, or was left out above
      return Ok();
    }
    if (store::Keeps(asked.filter.destination, dest)) {
      apps[it->second].destinations.push_back(std::move(dest));
    }
    return Ok();
  };
  // The destinations are asked for first, on the second connection if there is one, so that
  // the server answers them while the applications are read here.
  const std::string destinations = DestinationSql(fleet_query, window);
  std::future<Result<std::string>> destination_answer =
      std::async(rows_server ? std::launch::async : std::launch::deferred,
                 [&] { return TabAnswer(rows_server ? *rows_server : server, destinations); });
  // A table made by an older vantrel lacks the later columns, which then read as empty.
  Result<std::vector<std::string>> have = TableColumns(server, kAppsTable);
  std::vector<Column> app_columns(std::begin(kAppColumns), std::end(kAppColumns));
  if (have) {
    for (const Column& c : kAppFactColumns) {
      if (std::find(have->begin(), have->end(), c.name) != have->end()) app_columns.push_back(c);
    }
  }
  Result<std::string> apps_answer =
      have ? TabAnswer(server, fmt::format("SELECT {} FROM {} FINAL{}", ColumnList(app_columns),
                                           kAppsTable, where))
           : Result<std::string>(Fail(std::move(have).error()));
  if (apps_answer) {
    EachRow(*apps_answer, app_columns, kAppsTable, {"host_name", "app"}, inventory.skipped,
            read_app);
  }
  // Waits for the other request whatever became of this one: it borrows this frame.
  Result<std::string> rows_answer = destination_answer.get();
  TRY(apps_answer);
  if (window.new_ms) {
    EachNewestRow(TRY(rows_answer), kUsageByPairTable,
                  {"host_id", "app_key", "domain", "ip", "port"}, inventory.skipped,
                  read_destination);
  } else {
    EachRow(TRY(rows_answer), kDestinationColumns, window.since_ms ? kDailyTable : kUsageTable,
            {"host_id", "app_key", "domain", "ip", "port"}, inventory.skipped, read_destination);
  }
  if (orphans > 0) {
    inventory.skipped.Add(
        fmt::format("left out {} destination row(s) whose application has no row in {}", orphans,
                    kAppsTable),
        orphans);
  }
  // A name that no application of the fleet has is a mistake, as in a local report.
  for (const std::string& name : asked.filter.app_names) {
    store::Filter named;
    named.app_names = {name};
    if (std::none_of(apps.begin(), apps.end(),
                     [&](const store::AppRow& app) { return store::Keeps(named, app); })) {
      return Fail(store::UnknownApp(name));
    }
  }
  // Applications left without destinations by a window or filter are not part of its answer.
  std::erase_if(apps, [&](const store::AppRow& app) { return !store::Keeps(asked.filter, app); });
  if (window.since_ms || window.new_ms || asked.filter.destination) {
    std::erase_if(apps, [](const store::AppRow& app) { return app.destinations.empty(); });
  }
  store::SortApps(apps);
  // In the inventory's order first, so that rows equal in the query's order stand as a local
  // report has them.
  for (store::AppRow& app : apps) {
    store::SortDestinations(app.destinations, store::DestinationOrder::kName);
  }
  store::ArrangeApps(apps, asked.order, asked.page);
  return inventory;
}

}  // namespace vantrel::fleet
