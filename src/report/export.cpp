#include "report/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "model/model.h"

namespace vantrel::report {
namespace {

// What grouped destinations are keyed by: the registrable domain, or the IP where there is none,
// with port and protocol. All three compare byte for byte.
struct GroupKey {
  std::string target;
  std::int64_t port = 0;
  std::string protocol;

  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.target);
    h = h * 31 + std::hash<std::int64_t>{}(k.port);
    return h * 31 + std::hash<std::string>{}(k.protocol);
  }
};

// Adds a destination to its group's entry; `best` is the best attribution merged so far.
void Merge(ExportDest& entry, model::Attribution& best, const store::Destination& dest) {
  entry.count += dest.count;
  entry.bytes_out += dest.bytes_out;
  entry.bytes_in += dest.bytes_in;
  entry.ech = entry.ech || dest.ech;
  // The stored timestamps are fixed-width UTC text, so text order is time order.
  if (dest.first_seen < entry.first_seen) entry.first_seen = dest.first_seen;
  if (dest.last_seen > entry.last_seen) entry.last_seen = dest.last_seen;
  if (model::AttributionRank(dest.attribution) > model::AttributionRank(best)) {
    best = dest.attribution;
    entry.attribution = model::AttributionLabel(best);
  }
}

json::Value DestJson(const ExportDest& d, const store::Window& window) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(14);
  json::AppendIfNotEmpty(object, "domain", d.domain);
  json::AppendIfNotEmpty(object, "registrable_domain", d.registrable_domain);
  json::AppendIfNotEmpty(object, "ip", d.ip);
  json::Append(object, "port", d.port);
  json::Append(object, "protocol", d.protocol);
  json::AppendIfNotEmpty(object, "l7", d.l7);
  json::Append(object, "attribution", d.attribution);
  json::Append(object, "first_seen", d.first_seen);
  json::Append(object, "last_seen", d.last_seen);
  json::Append(object, "count", d.count);
  json::Append(object, "bytes_out", d.bytes_out);
  json::Append(object, "bytes_in", d.bytes_in);
  if (d.ech) json::Append(object, "ech", true);
  if (window.kind != store::Window::Kind::kAll) {
    json::Append(object, "window", WindowKindName(window));
    json::Append(object, "window_start", window.start);
  }
  return object;
}

json::Value AppJson(const ExportApp& app, const store::Window& window) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(6);
  json::Append(object, "name", app.name);
  json::AppendIfNotEmpty(object, "host", app.host);
  json::AppendIfNotEmpty(object, "bundle_id", app.bundle_id);
  json::Append(object, "platform", app.platform);
  json::Append(object, "processes",
               app.processes.empty() ? json::Value() : json::Value(app.processes));
  if (!app.executables.empty()) json::Append(object, "executables", json::Value(app.executables));
  json::Value dests;  // null unless the application holds a list
  if (app.destinations) {
    dests = json::Value::array();
    auto& list = dests.get_ref<json::Value::array_t&>();
    list.reserve(app.destinations->size());
    for (const auto& d : *app.destinations) list.push_back(DestJson(d, window));
  }
  json::Append(object, "destinations", std::move(dests));
  return object;
}

Status WriteAll(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail(WriteError());
  return Ok();
}

// The executables and then the ECH mark came after the other columns, so they stand last and
// every older column keeps its place.
constexpr std::size_t kCSVColumns = 18;
constexpr std::array<std::string_view, kCSVColumns> kCSVHeader = {
    "app",       "bundle_id", "platform",   "processes", "domain",      "registrable_domain",
    "ip",        "port",      "protocol",   "l7",        "attribution", "count",
    "bytes_out", "bytes_in",  "first_seen", "last_seen", "executables", "ech"};
// The columns a report of a window adds after them.
constexpr std::array<std::string_view, 2> kCSVWindowHeader = {"window", "window_start"};
// The column a fleet's report adds last: the host of each row.
constexpr std::string_view kCSVHostHeader = "host";

// Outside text as a reader's program should show it: control, bidirectional and other
// invisible characters and invalid UTF-8 as visible escapes, as on the terminal. Most text is
// printable ASCII and comes back as it is.
std::string Visible(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return EscapeForTerminal(s);
  }
  return std::string(s);
}

// The visible text of a CSV cell. A spreadsheet takes a cell starting with = + - @ (or TAB or
// CR, which visible() has already written as escapes) for a formula, so such a cell gets a
// leading apostrophe, which spreadsheets show as text and do not display.
std::string CsvCell(std::string_view field) {
  std::string cell = Visible(field);
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  return cell;
}

// Visible text with every character that means something to Markdown or to the HTML inside it
// backslash-escaped, so it renders as itself: no markup, link, image, HTML or table cell break.
std::string MarkdownText(std::string_view s) {
  // Only characters that mean something inside a line: the text never starts one, so list
  // markers and the dot of "1." need nothing.
  constexpr std::string_view kSpecial = "\\`*_[]()<>#!|~&$";
  const std::string text = Visible(s);
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Visible text as a Markdown code span, fenced by one backtick more than its longest run of
// backticks and padded where it starts or ends with one, as CommonMark requires.
std::string MarkdownCode(std::string_view s) {
  const std::string text = Visible(s);
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return fence + (pad ? " " : "") + text + (pad ? " " : "") + fence;
}

// The names joined with ", ", each in the given form.
template <class Form>
std::string JoinAs(const std::vector<std::string>& names, Form form) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += form(names[i]);
  }
  return joined;
}

// Unicode white space (the White_Space property).
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Quotes only where a reader could misread the field: separators, quotes and line breaks;
// leading white space, which some readers trim; and "\.", which PostgreSQL's COPY takes for
// the end of the data.
bool CsvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const DecodedRune first = DecodeRune(field);
  return first.valid && IsSpaceRune(first.rune);
}

// Writes CSV records through a 4096-byte buffer. The first stream failure is kept; after it
// nothing more reaches the stream and every call returns that error.
class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize); }

  Status WriteRow(std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) Put(",");
      PutField(fields[i]);
    }
    Put("\n");
    return Outcome();
  }

  // Writes out what the buffer holds; the first error of any write so far.
  Status Flush() {
    Spill();
    return Outcome();
  }

 private:
  static constexpr std::size_t kBufferSize = 4096;

  void PutField(std::string_view raw) {
    const std::string cell = CsvCell(raw);
    std::string_view field = cell;
    if (!CsvNeedsQuotes(field)) {
      Put(field);
      return;
    }
    Put("\"");
    for (std::size_t q; (q = field.find('"')) != std::string_view::npos;) {
      Put(field.substr(0, q + 1));
      Put("\"");
      field.remove_prefix(q + 1);
    }
    Put(field);
    Put("\"");
  }

  void Put(std::string_view text) {
    if (buf_.size() + text.size() > kBufferSize) Spill();
    if (text.size() >= kBufferSize) {
      WriteOut(text);
      return;
    }
    buf_.append(text);
  }

  void Spill() {
    WriteOut(buf_);
    buf_.clear();
  }

  void WriteOut(std::string_view text) {
    if (err_ || text.empty()) return;
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = WriteError();
  }

  Status Outcome() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

  std::ostream& out_;
  std::string buf_;
  std::optional<Error> err_;
};

// Formats straight to the stream, keeping the first write error; once it holds one, every
// later printf does nothing.
class ErrWriter {
 public:
  explicit ErrWriter(std::ostream& out) : out_(out) {}

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (err_) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = WriteError();
  }

  Status Result() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  std::ostream& out_;
  std::optional<Error> err_;
};

}  // namespace

ExportDest ToDest(const store::Destination& dest) {
  ExportDest d;
  d.domain = dest.domain;
  d.registrable_domain = dest.registrable_domain;
  d.ip = dest.ip;
  d.port = dest.port;
  d.protocol = dest.protocol;
  d.l7 = dest.l7;
  d.attribution = model::AttributionLabel(dest.attribution);
  d.first_seen = dest.first_seen;
  d.last_seen = dest.last_seen;
  d.count = dest.count;
  d.bytes_out = dest.bytes_out;
  d.bytes_in = dest.bytes_in;
  d.ech = dest.ech;
  return d;
}

std::vector<ExportDest> GroupDestinations(const std::vector<store::Destination>& dests) {
  std::vector<ExportDest> entries;  // in order of first appearance of their keys
  entries.reserve(dests.size());
  std::vector<model::Attribution> best;  // of each entry
  best.reserve(dests.size());
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  index.reserve(dests.size());

  for (const auto& dest : dests) {
    const std::string& registrable = dest.registrable_domain;
    GroupKey key{registrable.empty() ? dest.ip : registrable, dest.port, dest.protocol};
    auto [it, added] = index.try_emplace(std::move(key), entries.size());
    if (added) {
      ExportDest& entry = entries.emplace_back();
      // A grouped entry shows the registrable domain, never the full name; the IP only
      // stands in when there is no registrable domain.
      if (registrable.empty()) {
        entry.ip = dest.ip;
      } else {
        entry.domain = registrable;
        entry.registrable_domain = registrable;
      }
      entry.port = dest.port;
      entry.protocol = dest.protocol;
      entry.l7 = dest.l7;
      entry.attribution = model::AttributionLabel(dest.attribution);
      entry.first_seen = dest.first_seen;
      entry.last_seen = dest.last_seen;
      best.push_back(dest.attribution);
    }
    Merge(entries[it->second], best[it->second], dest);
  }

  std::stable_sort(entries.begin(), entries.end(), [](const ExportDest& a, const ExportDest& b) {
    return a.last_seen > b.last_seen;
  });
  return entries;
}

std::vector<ExportApp> ToExport(const std::vector<store::AppRow>& rows, bool group,
                                const store::Window& window) {
  std::vector<ExportApp> apps;
  apps.reserve(rows.size());
  for (const auto& row : rows) {
    ExportApp& app = apps.emplace_back();
    app.name = row.name;
    app.bundle_id = row.bundle_id;
    app.platform = row.platform;
    app.processes = row.processes;
    app.executables = row.executables;
    app.host = row.host;
    if (group) {
      app.destinations = GroupDestinations(row.destinations);
      if (window.kind == store::Window::Kind::kNew) {
        std::stable_sort(
            app.destinations->begin(), app.destinations->end(),
            [](const ExportDest& a, const ExportDest& b) { return a.first_seen > b.first_seen; });
      }
    } else if (!row.destinations.empty()) {
      auto& dests = app.destinations.emplace();
      dests.reserve(row.destinations.size());
      for (const auto& d : row.destinations) dests.push_back(ToDest(d));
    }
  }
  return apps;
}

std::string WindowText(const store::Window& window) {
  switch (window.kind) {
    case store::Window::Kind::kSeen:
      return fmt::format("destinations seen since {} (counts and bytes from that day on)",
                         window.start);
    case store::Window::Kind::kNew:
      return fmt::format("destinations new since {}, newest first", window.start);
    case store::Window::Kind::kAll:
      break;
  }
  return {};
}

std::string_view WindowKindName(const store::Window& window) {
  switch (window.kind) {
    case store::Window::Kind::kSeen:
      return "seen";
    case store::Window::Kind::kNew:
      return "new";
    case store::Window::Kind::kAll:
      break;
  }
  return {};
}

json::Value ToJSON(const std::vector<ExportApp>& apps, const store::Window& window) {
  json::Value list = json::Value::array();
  auto& items = list.get_ref<json::Value::array_t&>();
  items.reserve(apps.size());
  for (const auto& app : apps) items.push_back(AppJson(app, window));
  return list;
}

Status WriteWindowJSON(std::ostream& out, const std::vector<ExportApp>& apps,
                       const store::Window& window) {
  std::string text = TRY(json::Serialize(ToJSON(apps, window), json::Layout::kIndented));
  text += '\n';
  return WriteAll(out, text);
}

Status WriteWindowCSV(std::ostream& out, const std::vector<ExportApp>& apps,
                      const store::Window& window) {
  // Every record is filled to the widest form and written as far as this report's columns go.
  using Record = std::array<std::string_view, kCSVColumns + kCSVWindowHeader.size() + 1>;
  const bool windowed = window.kind != store::Window::Kind::kAll;
  const bool hosts = std::any_of(apps.begin(), apps.end(),
                                 [](const ExportApp& app) { return !app.host.empty(); });
  const std::size_t window_columns = windowed ? kCSVWindowHeader.size() : 0;
  const std::size_t columns = kCSVColumns + window_columns + (hosts ? 1 : 0);
  std::string_view host;  // of the application being written
  CsvWriter csv(out);
  const auto write = [&](Record& row, bool heading) -> Status {
    if (!heading) {
      if (windowed) {
        row[kCSVColumns] = WindowKindName(window);
        row[kCSVColumns + 1] = window.start;
      }
      row[kCSVColumns + window_columns] = host;
    }
    auto st = csv.WriteRow(std::span<const std::string_view>(row).first(columns));
    if (!st) (void)csv.Flush();
    return st;
  };
  Record header{};
  std::copy(kCSVHeader.begin(), kCSVHeader.end(), header.begin());
  if (windowed) {
    std::copy(kCSVWindowHeader.begin(), kCSVWindowHeader.end(), header.begin() + kCSVColumns);
  }
  header[kCSVColumns + window_columns] = kCSVHostHeader;
  TRY(write(header, true));
  for (const auto& app : apps) {
    host = app.host;
    const std::string processes = JoinComma(app.processes);
    const std::string executables = JoinComma(app.executables);
    if (!app.destinations || app.destinations->empty()) {
      Record row{app.name, app.bundle_id, app.platform, processes};
      row[kCSVColumns - 2] = executables;
      TRY(write(row, false));
      continue;
    }
    for (const auto& d : *app.destinations) {
      const std::string port = std::to_string(d.port), count = std::to_string(d.count),
                        bytes_out = std::to_string(d.bytes_out),
                        bytes_in = std::to_string(d.bytes_in);
      Record row{
          app.name,  app.bundle_id, app.platform, processes,   d.domain,      d.registrable_domain,
          d.ip,      port,          d.protocol,   d.l7,        d.attribution, count,
          bytes_out, bytes_in,      d.first_seen, d.last_seen, executables, d.ech ? "true" : "false"};
      TRY(write(row, false));
    }
  }
  return csv.Flush();
}

Status WriteWindowMarkdown(std::ostream& out, const std::vector<ExportApp>& apps,
                           const store::Window& window) {
  ErrWriter w(out);
  w.Printf("# vantrel — application network inventory\n");
  if (window.kind != store::Window::Kind::kAll) {
    std::string text = WindowText(window);
    text.front() = 'D';
    w.Printf("\n_{}_\n", MarkdownText(text));
  }
  // New destinations show when they were first seen.
  const bool first = window.kind == store::Window::Kind::kNew;
  for (const auto& app : apps) {
    if (app.bundle_id.empty()) {
      w.Printf("\n## {}\n\n", MarkdownText(app.name));
    } else {
      w.Printf("\n## {} ({})\n\n", MarkdownText(app.name), MarkdownCode(app.bundle_id));
    }
    if (!app.host.empty()) w.Printf("- **host:** {}\n", MarkdownText(app.host));
    w.Printf("- **platform:** {}\n", MarkdownText(app.platform));
    if (!app.processes.empty()) {
      w.Printf("- **processes:** {}\n", JoinAs(app.processes, MarkdownText));
    }
    if (!app.executables.empty()) {
      w.Printf("- **executables:** {}\n", JoinAs(app.executables, MarkdownText));
    }
    if (!app.destinations || app.destinations->empty()) {
      w.Printf("\n_No destinations recorded._\n");
      continue;
    }
    w.Printf("\n| Domain | IP | Port | Proto | L7 | Confidence | Count | {} |\n",
             first ? "First seen" : "Last seen");
    w.Printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& d : *app.destinations) {
      w.Printf("| {} | {} | {} | {} | {} | {} | {} | {} |\n",
               d.domain.empty() ? std::string("_(ip-only)_") : MarkdownText(d.domain),
               MarkdownText(d.ip), d.port, MarkdownText(d.protocol),
               d.l7.empty() ? std::string("—") : MarkdownText(d.l7), MarkdownText(d.attribution) + (d.ech ? " (ECH)" : ""),
               d.count, MarkdownText(first ? d.first_seen : d.last_seen));
    }
  }
  return w.Result();
}

Status WriteJSON(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowJSON(out, apps, {});
}

Status WriteCSV(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowCSV(out, apps, {});
}

Status WriteMarkdown(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowMarkdown(out, apps, {});
}

Error WriteError() { return Error("write output: stream refused the bytes", ErrorCode::kIO); }

std::string JoinComma(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return joined;
}

std::string_view OrDash(std::string_view text) { return text.empty() ? "—" : text; }

}  // namespace vantrel::report
