#include "report/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/when.h"
#include "model/model.h"
#include "report/identity_text.h"

namespace vantrel::report {
namespace {

constexpr std::string_view kDash = "\u2014";
constexpr std::size_t kGap = 2;
// No column is wider than this many characters: a longer cell is cut and ends in an ellipsis,
// so one long name cannot pad every line of its table.
constexpr std::size_t kMaxColumnWidth = 60;
constexpr std::string_view kEllipsis = "\u2026";

// EscapeForTerminal, with a shortcut for the common all-printable-ASCII text.
std::string Escape(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return EscapeForTerminal(s);
  }
  return std::string(s);
}

// Width in code points; escaped text is valid UTF-8, mostly ASCII.
std::size_t Width(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return RuneCount(s);
  }
  return s.size();
}

// The text cut to at most `max` characters, the last of them an ellipsis when it was cut.
std::string Cut(std::string s, std::size_t max) {
  if (Width(s) <= max) return s;
  std::string_view rest = s;
  std::size_t kept = 0;
  for (std::size_t n = 0; n + 1 < max && !rest.empty(); ++n) {
    const std::size_t size = std::max<std::size_t>(DecodeRune(rest).size, 1);
    kept += size;
    rest.remove_prefix(size);
  }
  s.resize(kept);
  s += kEllipsis;
  return s;
}

std::string Dash(std::string s) { return s.empty() ? std::string(kDash) : s; }

// The names, each cut as a cell, joined with ", ".
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += TerminalCell(n);
  }
  return out;
}

// Writes one piece of output. A failed write is remembered and the stream made usable again,
// so the rest of the listing is still attempted; the failure is restored at the end.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  ~Output() { Done(); }
  // Leaves the stream failed when some write failed.
  void Done() {
    if (failed_) SetState(std::ios::badbit);
  }
  void Write(std::string_view s) {
    try {
      if (!out_) out_.clear();
      out_.write(s.data(), static_cast<std::streamsize>(s.size()));
      failed_ = failed_ || !out_;
    } catch (const std::ios_base::failure&) {
      failed_ = true;
    }
  }

 private:
  void SetState(std::ios::iostate state) {
    try {
      out_.setstate(state);
    } catch (const std::ios_base::failure&) {
    }
  }
  std::ostream& out_;
  bool failed_ = false;
};

// The columns of a destination table, in the order shown.
enum Column : std::size_t {
  kDomain,
  kIp,
  kPort,
  kProto,
  kL7,
  kConfidence,
  kCount,
  kBytes,
  kOwner,
  kSeen,
  kColumns,
};

// One step of fitting a table into a width: narrow `column` to `floor` characters, or with a
// floor of 0 leave it out. The order is what goes first: the protocol names and the count say
// least that the other columns do not; the domain, the address, the port, the bytes and the
// time are what a reader looks for.
struct FitStep {
  Column column;
  std::size_t floor;
};
constexpr std::array kFitSteps = {
    FitStep{kOwner, 24}, FitStep{kDomain, 40}, FitStep{kL7, 0},         FitStep{kProto, 0},
    FitStep{kCount, 0},  FitStep{kOwner, 16},  FitStep{kDomain, 30},    FitStep{kConfidence, 0},
    FitStep{kOwner, 0},  FitStep{kDomain, 16}, FitStep{kIp, 15},
};

// The width of lines of columns of these widths (0: left out).
std::size_t LineWidth(const std::vector<std::size_t>& widths, std::size_t indent) {
  std::size_t total = indent, shown = 0;
  for (const std::size_t w : widths) {
    if (w == 0) continue;
    total += w;
    ++shown;
  }
  return shown > 1 ? total + kGap * (shown - 1) : total;
}

void WriteDestinations(Output& out, const std::vector<ExportDest>& dests, bool first_seen,
                       const TableOptions& options) {
  std::vector<TableRow> rows;
  rows.reserve(dests.size() + 1);
  rows.push_back({"DOMAIN", "IP", "PORT", "PROTO", "L7", "CONFIDENCE", "COUNT", "BYTES", "OWNER",
                  first_seen ? "FIRST SEEN" : "LAST SEEN"});
  bool owners = false;
  for (const ExportDest& d : dests) {
    // Cut as any cell is: an owner's name comes from a database file anyone may have made.
    std::string owner = Cut(OwnerText(d.asn, d.as_org, d.country_code), kMaxColumnWidth);
    owners = owners || !owner.empty();
    rows.push_back({Dash(TerminalCell(d.domain)), Dash(TerminalCell(d.ip)),
                    std::to_string(d.port), TerminalCell(d.protocol), Dash(d.l7),
                    TerminalCell(d.attribution) + (d.ech ? "+ECH" : ""), std::to_string(d.count),
                    BytesCell(d.bytes_out, d.bytes_in), Dash(std::move(owner)),
                    TimeCell(first_seen ? d.first_seen : d.last_seen, options)});
  }
  std::vector<std::size_t> widths(kColumns, 0);
  for (const TableRow& row : rows) {
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  if (!owners) widths[kOwner] = 0;
  widths = FitColumns(std::move(widths), kGap, options.width);
  for (TableRow& row : rows) {
    std::size_t kept = 0;
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (widths[c] > 0) row[kept++] = Cut(std::move(row[c]), widths[c]);
    }
    row.resize(kept);
  }
  for (const std::string& line : AlignRows(rows, "  ")) out.Write(line);
}

// Writes one application's block: its heading, its names and facts, its destinations.
void WriteAppBlock(Output& out, const ExportApp& app, bool first_seen,
                   const TableOptions& options) {
  out.Write("\n");
  std::string heading = TerminalCell(app.name);
  if (!app.bundle_id.empty()) heading += "  (" + TerminalCell(app.bundle_id) + ")";
  // On one platform its tag says nothing; an inventory of several names each one's.
  if (!options.overview || options.overview->mixed_platforms) {
    heading += "  [" + TerminalCell(app.platform) + "]";
  }
  const std::string hint = PackageHint(app.name, app.executables, app.package, app.package_checked);
  if (!hint.empty()) heading += "  " + TerminalCell(hint);
  // A fleet's report holds the same application once per host: the host tells them apart.
  if (!app.host.empty()) heading += "  host: " + TerminalCell(app.host);
  heading += "\n";
  out.Write(heading);
  if (!app.processes.empty()) out.Write("  processes: " + Join(app.processes) + "\n");
  if (!app.executables.empty()) out.Write("  executables: " + Join(app.executables) + "\n");
  if (!app.units.empty()) {
    out.Write("  " + std::string(UnitsLabel(app.units)) + ": " + Join(app.units) + "\n");
  }
  if (!app.container.empty()) out.Write("  container: " + ContainerCell(app.container) + "\n");
  if (!app.destinations || app.destinations->empty()) {
    out.Write("  (no destinations)\n");
  } else {
    WriteDestinations(out, *app.destinations, first_seen, options);
  }
}

// Writes the overview's line and the window's line above the first application.
void WriteLeadLines(Output& out, const store::Window& window, const TableOptions& options) {
  if (options.overview) out.Write(OverviewLine(*options.overview) + "\n");
  if (window.kind == store::Window::Kind::kAll) return;
  std::string text = WindowText(window);
  text.front() = 'D';
  out.Write(text + ".\n");
}

// What an inventory (or window) without applications says instead.
void WriteNothing(Output& out, const store::Window& window) {
  if (window.kind != store::Window::Kind::kAll) {
    const std::string text = WindowText(window);
    out.Write("No " + text.substr(0, text.find(',')) + ".\n");
    return;
  }
  out.Write("No applications with outbound connections recorded yet.\n");
  out.Write("Run `vantrel scan` (add sudo for full host + domain capture).\n");
}

// The table one application at a time: the window's line comes before the first, and an
// inventory without applications says so at the end instead. Write errors are not reported
// (Output); the stream is left failed at Finish and when the document goes.
class TableDocument : public Document {
 public:
  TableDocument(std::ostream& out, const store::Window& window, const TableOptions& options)
      : out_(out), window_(window), options_(options) {}

  Status Add(const ExportApp& app) override {
    if (!started_) WriteLeadLines(out_, window_, options_);
    started_ = true;
    WriteAppBlock(out_, app, window_.kind == store::Window::Kind::kNew, options_);
    return Ok();
  }

  Status Finish() override {
    if (!started_) WriteNothing(out_, window_);
    out_.Done();
    return Ok();
  }

 private:
  Output out_;
  store::Window window_;
  TableOptions options_;
  bool started_ = false;
};

// Adds one application with these destinations to an overview.
template <typename Dest>
void AddToOverview(TableOverview& overview, const std::vector<Dest>& dests,
                   const std::string& first_seen_from) {
  ++overview.apps;
  for (const Dest& d : dests) {
    ++overview.destinations;
    overview.bytes_out += d.bytes_out;
    overview.bytes_in += d.bytes_in;
    if (d.first_seen >= first_seen_from) ++overview.new_destinations;
  }
}

// Whether the platforms of `apps` are more than one.
template <typename App>
bool MixedPlatforms(const std::vector<App>& apps) {
  return std::any_of(apps.begin(), apps.end(),
                     [&](const App& a) { return a.platform != apps.front().platform; });
}

std::string NewSince(std::chrono::system_clock::time_point now) {
  return FormatTimestamp(now - std::chrono::hours(24));
}

std::string Plural(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The local calendar day and time of `t`.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return local;
}

std::chrono::sys_days Day(const std::tm& t) {
  return std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) /
                               std::chrono::month(static_cast<unsigned>(t.tm_mon + 1)) /
                               std::chrono::day(static_cast<unsigned>(t.tm_mday)));
}

// Whether the text has the shape of a stored timestamp, "2026-12-01T08:00:00.000Z": digits
// and the separators in their places (the digits themselves are not checked).
bool HasStoredShape(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// "2026-12-28" and "14:02" of a broken-down time.
std::string DateText(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}
std::string ClockText(const std::tm& t) { return fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min); }

std::string RelativeTime(std::chrono::system_clock::time_point t,
                         std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto ago = duration_cast<seconds>(now - t);
  const std::tm local = LocalTime(t);
  // A time ahead of the clock by more than a rounding (another host's clock, or this one set
  // back) is named exactly rather than as if it were past.
  if (ago < seconds(-60)) return DateText(local) + " " + ClockText(local);
  if (ago < seconds(1)) return "just now";
  if (ago < std::chrono::minutes(1)) return fmt::format("{}s ago", ago.count());
  if (ago < std::chrono::hours(1)) return fmt::format("{}m ago", ago.count() / 60);
  const std::chrono::sys_days day = Day(local);
  const std::chrono::sys_days today = Day(LocalTime(now));
  if (day == today) return fmt::format("{}h ago", ago.count() / 3600);
  if (day + std::chrono::days(1) == today) return "yesterday " + ClockText(local);
  return DateText(local);
}

}  // namespace

TableOverview OverviewOf(const std::vector<store::AppRow>& apps,
                         std::chrono::system_clock::time_point now) {
  TableOverview overview;
  const std::string from = NewSince(now);
  for (const store::AppRow& app : apps) AddToOverview(overview, app.destinations, from);
  overview.mixed_platforms = MixedPlatforms(apps);
  return overview;
}

TableOverview OverviewOf(const std::vector<ExportApp>& apps,
                         std::chrono::system_clock::time_point now) {
  TableOverview overview;
  const std::string from = NewSince(now);
  for (const ExportApp& app : apps) {
    AddToOverview(overview, app.destinations.value_or(std::vector<ExportDest>{}), from);
  }
  overview.mixed_platforms = MixedPlatforms(apps);
  return overview;
}

TableOverview OverviewOf(const std::vector<store::AppSummary>& apps) {
  TableOverview overview;
  for (const store::AppSummary& app : apps) {
    ++overview.apps;
    overview.destinations += app.destinations;
    overview.new_destinations += app.new_destinations;
    overview.bytes_out += app.bytes_out;
    overview.bytes_in += app.bytes_in;
  }
  overview.mixed_platforms = MixedPlatforms(apps);
  return overview;
}

std::string OverviewLine(const TableOverview& o) {
  return fmt::format("{}, {} ({} new in 24 h), {} out / {} in",
                     Plural(o.apps, "application", "applications"),
                     Plural(o.destinations, "destination", "destinations"), o.new_destinations,
                     HumanBytes(o.bytes_out), HumanBytes(o.bytes_in));
}

std::string HumanBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0));
  constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  // Past 999.5 of a unit the rounded number would take a fifth character: the next unit's
  // "1.0" says it in four.
  while (value >= 999.5 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  if (value < 9.95) return fmt::format("{:.1f}{}", value, kUnits[unit]);
  return fmt::format("{:.0f}{}", value, kUnits[unit]);
}

std::string BytesCell(std::int64_t out, std::int64_t in) {
  if (out == 0 && in == 0) return std::string(kDash);
  return HumanBytes(out) + "/" + HumanBytes(in);
}

std::string TimeCell(std::string_view stored, const TableOptions& options) {
  // The store's own form (FormatTimestamp's) to the second needs no parse: its milliseconds go.
  if (!options.relative_times && HasStoredShape(stored)) {
    return std::string(stored.substr(0, 19)) + "Z";
  }
  const Result<std::chrono::system_clock::time_point> t = ParseTimestamp(stored);
  if (!t) return TerminalCell(stored);
  if (options.relative_times) return RelativeTime(*t, options.now);
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  return fmt::format("{}T{}:{:02}Z", DateText(utc), ClockText(utc), utc.tm_sec);
}

std::string OwnerText(std::int64_t asn, std::string_view as_org, std::string_view country_code) {
  std::string text = asn > 0 ? fmt::format("AS{}", asn) : std::string();
  if (!as_org.empty()) text += (text.empty() ? "" : " ") + Escape(as_org);
  if (!country_code.empty()) text += (text.empty() ? "" : ", ") + Escape(country_code);
  return text;
}

std::vector<std::size_t> FitColumns(std::vector<std::size_t> widths, std::size_t indent,
                                    std::size_t width) {
  if (width == 0 || widths.size() < kColumns) return widths;
  for (const FitStep& step : kFitSteps) {
    const std::size_t line = LineWidth(widths, indent);
    if (line <= width) break;
    std::size_t& w = widths[step.column];
    if (w <= step.floor) continue;
    if (step.floor == 0) {
      w = 0;
    } else {
      w = std::max(step.floor, w - std::min(w, line - width));
    }
  }
  return widths;
}

std::string TerminalCell(std::string_view s) { return Cut(Escape(s), kMaxColumnWidth); }

std::vector<std::string> AlignRows(const std::vector<TableRow>& rows, std::string_view indent) {
  std::vector<std::size_t> widths;
  for (const TableRow& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const TableRow& row : rows) {
    if (row.empty()) {
      lines.emplace_back(indent).push_back('\n');
      continue;
    }
    std::size_t last = row.size() - 1;
    while (last > 0 && row[last].empty()) --last;
    std::string& text = lines.emplace_back(indent);
    for (std::size_t c = 0; c < last; ++c) {
      text += row[c];
      text.append(widths[c] + kGap - Width(row[c]), ' ');
    }
    text += row[last];
    text += '\n';
  }
  return lines;
}

void WriteTable(std::ostream& stream, const std::vector<store::AppRow>& apps,
                const TableOptions& options) {
  WriteTable(stream, ToExport(apps, false), {}, options);
}

void WriteTable(std::ostream& stream, const std::vector<store::AppRow>& apps) {
  TableOptions options;
  options.overview = OverviewOf(apps, options.now);
  WriteTable(stream, apps, options);
}

std::unique_ptr<Document> NewTableDocument(std::ostream& out, const store::Window& window,
                                           const TableOptions& options) {
  return std::make_unique<TableDocument>(out, window, options);
}

void WriteTable(std::ostream& stream, const std::vector<ExportApp>& apps,
                const store::Window& window) {
  TableOptions options;
  options.overview = OverviewOf(apps, options.now);
  WriteTable(stream, apps, window, options);
}

void WriteTable(std::ostream& stream, const std::vector<ExportApp>& apps,
                const store::Window& window, const TableOptions& options) {
  TableDocument doc(stream, window, options);
  (void)WriteEach(doc, apps);
}

void WriteGroupedTable(std::ostream& stream, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window, const TableOptions& options) {
  Output out(stream);
  const bool empty =
      std::all_of(groups.begin(), groups.end(), [](const AppGroup& g) { return g.apps.empty(); });
  if (empty) {
    WriteNothing(out, window);
    out.Done();
    return;
  }
  WriteLeadLines(out, window, options);
  for (const AppGroup& group : groups) {
    const std::size_t n = group.apps.size();
    out.Write(fmt::format("\n{}: {} application{}\n", TerminalCell(GroupLabel(by, group)), n,
                          n == 1 ? "" : "s"));
    for (const ExportApp& app : group.apps) {
      WriteAppBlock(out, app, window.kind == store::Window::Kind::kNew, options);
    }
  }
  out.Done();
}

}  // namespace vantrel::report
