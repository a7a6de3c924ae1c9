#include "fleet/push.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/strings.h"
#include "base/when.h"
#include "fleet/tables.h"

namespace vantrel::fleet {
namespace {

constexpr std::string_view kMarkPrefix = "fleet_push_mark ";

bool IsASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The key of a destination line as Batcher writes it (kDestinationInsert, then the day).
std::string DestinationLineKey(std::string_view line) {
  std::vector<std::string> f = TabSeparatedFields(line);
  f.resize(17);
  return DestinationKey(f[3], f[4], f[6], f[7], f[8], f[16]);
}

// The key of an application line (JSONEachRow).
std::string AppLineKey(std::string_view line) {
  const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
  const auto app = row.is_object() ? row.find("app") : row.end();
  return "(app " + Quote(app != row.end() && app->is_string() ? app->get<std::string>() : "") +
         ")";
}

// Collects rows and sends them whenever a batch is full: the applications as JSONEachRow
// (they hold arrays), the destinations as TabSeparated, which ClickHouse reads fastest. Every
// text goes through FleetText. A batch the server refuses is sent again in parts until the
// refused rows are found (SendIsolatingRefusals); those are named in `result.skipped`.
class Batcher {
 public:
  using KeyOf = std::string (*)(std::string_view line);

  Batcher(Server& server, std::string_view table, std::string insert, std::size_t rows,
          KeyOf key_of, std::int64_t& sent, PushResult& result, std::size_t& budget)
      : server_(server), table_(table), insert_(std::move(insert)), limit_(rows),
        key_of_(key_of), sent_(sent), result_(result), budget_(budget) {}

  // One JSONEachRow line; its texts already went through FleetText.
  Status Add(const nlohmann::json& row) {
    starts_.push_back(body_.size());
    body_ += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body_ += '\n';
    return RowDone();
  }

  // The fields of a TabSeparated row, one call each, then EndRow.
  void Text(std::string_view text) {
    Separate();
    if (IsASCII(text)) {
      Escaped(text);
    } else {
      Escaped(FleetText(text));
    }
  }
  void Number(std::int64_t value) {
    Separate();
    fmt::format_to(std::back_inserter(body_), "{}", value);
  }
  Status EndRow() {
    body_ += '\n';
    first_field_ = true;
    return RowDone();
  }

  Status Flush() {
    if (starts_.empty()) return Ok();
    const std::vector<RefusedRange> refused = TRY(SendIsolatingRefusals(
        starts_.size(), [this](std::size_t begin, std::size_t end) { return Send(begin, end); },
        budget_));
    for (const RefusedRange& r : refused) {
      const std::string first = key_of_(Line(r.begin));
      if (r.end - r.begin == 1) {
        result_.skipped.Add(
            fmt::format("the server refused a row of {} {}: {}", table_, first, r.why));
      } else {
        result_.skipped.Add(fmt::format("the server refused {} rows of {} together, {} to {}: {}",
                                        r.end - r.begin, table_, first, key_of_(Line(r.end - 1)),
                                        r.why),
                            static_cast<std::int64_t>(r.end - r.begin));
      }
    }
    body_.clear();
    starts_.clear();
    return Ok();
  }

 private:
  Server& server_;
  std::string_view table_;
  std::string insert_;
  std::size_t limit_;
  KeyOf key_of_;
  std::int64_t& sent_;
  PushResult& result_;
  std::size_t& budget_;
  std::string body_;
  std::vector<std::size_t> starts_;  // where each row of the batch begins in body_
  bool first_field_ = true;

  void Separate() {
    if (first_field_) {
      starts_.push_back(body_.size());
    } else {
      body_ += '\t';
    }
    first_field_ = false;
  }

  void Escaped(std::string_view text) {
    for (const char c : text) {
      switch (c) {
        case '\\': body_ += "\\\\"; break;
        case '\t': body_ += "\\t"; break;
        case '\n': body_ += "\\n"; break;
        case '\r': body_ += "\\r"; break;
        case '\0': body_ += "\\0"; break;
        default: body_.push_back(c);
      }
    }
  }

  Status RowDone() {
    if (starts_.size() >= limit_) return Flush();
    return Ok();
  }

  // Rows [begin, end) of the batch, as sent.
  std::string_view Rows(std::size_t begin, std::size_t end) const {
    const std::size_t to = end < starts_.size() ? starts_[end] : body_.size();
    return std::string_view(body_).substr(starts_[begin], to - starts_[begin]);
  }
  std::string_view Line(std::size_t row) const { return Rows(row, row + 1); }

  Status Send(std::size_t begin, std::size_t end) {
    const auto answer = server_.Run(insert_, Rows(begin, end));
    if (!answer) {
      const Error& error = answer.error();
      // A table the server lacks: the fleet was never set up there.
      if (error.Code() == ErrorCode::kNotFound) {
        return Fail(Error(error.Message() + " (run \"vantrel fleet init\" first)", error.Code()));
      }
      return Fail(error);
    }
    ++result_.batches;
    sent_ += static_cast<std::int64_t>(end - begin);
    return Ok();
  }
};

// The destination columns in the order the rows are written.
constexpr std::string_view kDestinationInsert =
    "host_id, host_name, app_key, app, domain, registrable_domain, ip, port, protocol, "
    "attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in, version";

Status PushApps(const std::vector<store::ChangedApplication>& apps, Batcher& out, const Host& host,
                std::int64_t version, bool with_facts) {
  const auto texts = [](const std::vector<std::string>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::string& text : list) array.push_back(FleetText(text));
    return array;
  };
  for (const store::ChangedApplication& app : apps) {
    nlohmann::json row = {
        {"host_id", FleetText(host.id)},
        {"host_name", FleetText(host.name)},
        {"app_key", FleetText(app.key)},
        {"app", FleetText(app.name)},
        {"bundle_id", FleetText(app.bundle_id)},
        {"platform", FleetText(app.platform)},
        {"processes", texts(app.processes)},
        {"executables", texts(app.executables)},
        {"version", version},
    };
    if (with_facts) {
      row["units"] = texts(app.units);
      row["package"] = FleetText(app.package);
      row["package_checked"] = app.package_checked ? 1 : 0;
      row["container_runtime"] = FleetText(app.container.runtime);
      row["container_id"] = FleetText(app.container.id);
      row["container_name"] = FleetText(app.container.name);
      row["container_image"] = FleetText(app.container.image);
      row["pod_uid"] = FleetText(app.container.pod_uid);
    }
    TRY(out.Add(row));
  }
  return out.Flush();
}

std::int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Adds one usage or day row to `out`, or names it in `skipped` when the fleet's tables cannot
// hold it.
Status AddDestination(const store::ChangedDestination& row, std::string_view table,
                      Batcher& out, const Host& host, std::int64_t version, RowNotes& skipped) {
  if (const std::string fault = RowFault(row); !fault.empty()) {
    skipped.Add(fmt::format("skipped a row of {} {}: {}", table,
                            DestinationKey(row.app, row.domain, row.ip,
                                           row.port ? std::to_string(*row.port) : "?",
                                           row.protocol, row.day.value_or("")),
                            fault));
    return Ok();
  }
  out.Text(host.id);
  out.Text(host.name);
  for (const std::string* text :
       {&row.app_key, &row.app, &row.domain, &row.registrable_domain, &row.ip}) {
    out.Text(*text);
  }
  out.Number(*row.port);
  out.Text(row.protocol);
  out.Number(*row.attribution_rank);
  out.Number(Millis(*row.first_seen.time));
  out.Number(Millis(*row.last_seen.time));
  for (const auto* number : {&row.count, &row.bytes_out, &row.bytes_in}) out.Number(**number);
  out.Number(version);
  if (row.day) out.Text(*row.day);
  return out.EndRow();
}

// The last day a ClickHouse Date column holds in every release (it counts days in 16 bits,
// and older releases' calendars end within 2105).
constexpr int kLastDateYear = 2105;

}  // namespace

// A target whose base or database changes gets a new key without a stored mark, so its next push
// starts from -1 and sends everything.
std::string PushMarkKey(const Target& target) {
  return std::string(kMarkPrefix) + target.base + target.database;
}

std::optional<std::int64_t> ParseTimestampMillis(std::string_view text) {
  const auto t = ParseTimestamp(text);
  if (!t) return std::nullopt;
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  // ClickHouse's DateTime64 columns here count from 1970 on.
  if (ms < 0) return std::nullopt;
  return ms;
}

std::string RowFault(const store::ChangedDestination& row) {
  const auto range = [](std::string_view column, const std::optional<std::int64_t>& value,
                        std::int64_t max) -> std::string {
    if (!value) return fmt::format("{} is not an integer", column);
    if (*value < 0 && max == INT64_MAX) return fmt::format("{} {} is negative", column, *value);
    if (*value < 0 || *value > max) {
      return fmt::format("{} {} is out of range 0..{}", column, *value, max);
    }
    return {};
  };
  std::string fault;
  for (const auto& [column, value, max] :
       {std::tuple{"port", &row.port, std::int64_t{65535}},
        std::tuple{"attribution_rank", &row.attribution_rank, std::int64_t{255}},
        std::tuple{"count", &row.count, INT64_MAX},
        std::tuple{"bytes_out", &row.bytes_out, INT64_MAX},
        std::tuple{"bytes_in", &row.bytes_in, INT64_MAX}}) {
    if (fault = range(column, *value, max); !fault.empty()) return fault;
  }
  for (const auto& [column, value] : {std::pair{"first_seen", &row.first_seen},
                                      std::pair{"last_seen", &row.last_seen}}) {
    // The fleet's millisecond columns count from 1970 on.
    if (!value->time || value->time->time_since_epoch().count() < 0) {
      return fmt::format("{} {} is not a time", column, Quote(value->text));
    }
  }
  if (row.day) {
    const auto day = ParseDate(*row.day);
    const int year = day ? static_cast<int>(std::chrono::year_month_day(*day).year()) : 0;
    if (year < 1970 || year > kLastDateYear) {
      return fmt::format("day {} is not a day from 1970 to {}", Quote(*row.day), kLastDateYear);
    }
  }
  return {};
}

std::string DestinationKey(std::string_view app, std::string_view domain, std::string_view ip,
                           std::string_view port, std::string_view protocol,
                           std::string_view day) {
  std::string out = "(app " + Quote(app);
  if (!domain.empty()) out += ", domain " + Quote(domain);
  out += fmt::format(", ip {}, port {}/{}", EscapeForTerminal(ip), EscapeForTerminal(port),
                     EscapeForTerminal(protocol));
  if (!day.empty()) out += ", day " + EscapeForTerminal(day);
  return out + ")";
}

Result<std::vector<RefusedRange>> SendIsolatingRefusals(std::size_t rows, const SendRows& send,
                                                        std::size_t& budget) {
  std::vector<RefusedRange> refused;
  // The ranges still to send, the next one last.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  if (rows > 0) pending.emplace_back(0, rows);
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    const Status sent = send(begin, end);
    if (sent) continue;
    if (sent.error().Code() != ErrorCode::kInvalidArgument) return Fail(sent.error());
    if (end - begin == 1 || budget < 2) {
      refused.push_back(RefusedRange{.begin = begin, .end = end, .why = sent.error().Message()});
      continue;
    }
    budget -= 2;
    const std::size_t middle = begin + (end - begin) / 2;
    pending.emplace_back(middle, end);
    pending.emplace_back(begin, middle);
  }
  return refused;
}

Result<PushResult> Push(store::Store& store, Server& server, const PushOptions& options) {
  const std::string key = PushMarkKey(server.GetTarget());
  PushResult result;
  std::size_t budget = options.isolation_requests;
  // A version above every earlier push's, so that the server keeps the newest copy.
  const std::int64_t version =
      options.version.value_or(Millis(std::chrono::system_clock::now()));
  std::int64_t newest = 0;
  {
    // The rows of one push come from one snapshot of the file.
    store::ChangeSnapshot snapshot = TRY(store::ChangeSnapshot::Begin(store));
    const std::int64_t mark = TRY(snapshot.Mark(key));
    newest = TRY(snapshot.NewestChange());
    Batcher apps(server, kAppsTable, fmt::format("INSERT INTO {} FORMAT JSONEachRow", kAppsTable),
                 options.batch_rows, AppLineKey, result.apps, result, budget);
    const std::vector<store::ChangedApplication> local_apps = TRY(snapshot.Applications());
    // A table made before the Linux facts had their columns would refuse every row that
    // carries them: it gets the rows without them until `fleet init` adds the columns.
    const std::vector<std::string> columns = TRY(TableColumns(server, kAppsTable));
    result.old_tables = std::find(columns.begin(), columns.end(), "units") == columns.end();
    TRY(PushApps(local_apps, apps, options.host, version, !result.old_tables));
    Batcher usage(server, kUsageTable,
                  fmt::format("INSERT INTO {} ({}) FORMAT TabSeparated", kUsageTable,
                              kDestinationInsert),
                  options.batch_rows, DestinationLineKey, result.usage_rows, result, budget);
    TRY(snapshot.Usage(mark, newest, [&](const store::ChangedDestination& row) {
      return AddDestination(row, kUsageTable, usage, options.host, version, result.skipped);
    }));
    TRY(usage.Flush());
    Batcher daily(server, kDailyTable,
                  fmt::format("INSERT INTO {} ({}, day) FORMAT TabSeparated", kDailyTable,
                              kDestinationInsert),
                  options.batch_rows, DestinationLineKey, result.daily_rows, result, budget);
    TRY(snapshot.Daily(mark, newest, [&](const store::ChangedDestination& row) {
      return AddDestination(row, kDailyTable, daily, options.host, version, result.skipped);
    }));
    TRY(daily.Flush());
  }
  // Every batch was acknowledged, or its refused rows named: the rows up to `newest` are done.
  TRY(store::SetChangeMark(store, key, newest));
  return result;
}

}  // namespace vantrel::fleet
