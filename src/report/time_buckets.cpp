/*
 * Renders traffic counted per hour or per day as terminal text, JSON, CSV, Markdown or a
 * standalone HTML page. Each writer walks the same tree, applications with their buckets and then
 * each application's destinations with theirs, and builds the whole document in a string before
 * handing it to WriteText. Bucket starts arrive as text and their length alone tells an hour from
 * a day; BucketText shapes them for people, BucketTime for JSON and CSV. Names from outside stay
 * raw in the shared helpers, and each writer applies the escaping of its own format.
 */
#include "report/time_buckets.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <span>

#include "base/json.h"
#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_markdown.h"
#include "report/html.h"
#include "report/table.h"

namespace vantrel::report {
namespace {

// A size other than kHour is worded as a day throughout.
bool Hourly(const BucketReport& r) { return r.size == store::BucketSize::kHour; }

// "hour" or "day".
std::string_view SizeWord(const BucketReport& r) { return Hourly(r) ? "hour" : "day"; }

// The report's title and what it covers, for every format but the JSON's.
std::string Title(const BucketReport& r) {
  return fmt::format("Traffic by {} (UTC)", SizeWord(r));
}
// For example "from 2027-01-03 14:00 on; hours without traffic are left out". Must start with a
// lowercase ASCII letter, because WriteBucketMarkdown capitalizes the first character by
// arithmetic.
std::string Coverage(const BucketReport& r) {
  const std::string from =
      r.from.empty() ? fmt::format("every {} kept", SizeWord(r))
                     : fmt::format("from {} on", BucketText(r.from));
  return fmt::format("{}; {}s without traffic are left out", from, SizeWord(r));
}

std::string ColumnHead(const BucketReport& r) { return Hourly(r) ? "HOUR (UTC)" : "DAY (UTC)"; }

// The stream's state is tested after the write, so a stream that had already failed before the
// call gives the error too. Nothing is flushed here.
Status WriteText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail(WriteError());
  return Ok();
}

// Appends the aligned lines of the buckets under a header, each line `indent` first.
void AppendBucketLines(std::string& text, const BucketReport& r,
                       const std::vector<store::Bucket>& buckets, std::string_view indent) {
  // The heading is a row like the others, so AlignRows measures it together with the values.
  // Columns are therefore aligned per list of buckets, not across the whole report.
  std::vector<TableRow> rows;
  rows.push_back({ColumnHead(r), "CONNECTIONS", "OUT", "IN"});
  for (const store::Bucket& b : buckets) {
    rows.push_back({BucketText(b.start), std::to_string(b.connections), HumanBytes(b.bytes_out),
                    HumanBytes(b.bytes_in)});
  }
  // Lines are joined with nothing between them, so each must bring its own line end.
  for (const std::string& line : AlignRows(rows, indent)) text += line;
}

// Starts as an array, so an empty list of buckets stays an array in the output. Byte counts are
// exact here, unlike the shortened ones in the tables.
json::Value BucketsJson(const std::vector<store::Bucket>& buckets) {
  json::Value list = json::Value::array();
  for (const store::Bucket& b : buckets) {
    json::Value item;
    json::Append(item, "start", BucketTime(b.start));
    json::Append(item, "connections", b.connections);
    json::Append(item, "bytes_out", b.bytes_out);
    json::Append(item, "bytes_in", b.bytes_in);
    list.push_back(std::move(item));
  }
  return list;
}

// A Markdown table of the buckets.
void AppendMarkdownTable(std::string& text, const BucketReport& r,
                         const std::vector<store::Bucket>& buckets) {
  // The "---:" marks right-align the three number columns.
  text += fmt::format("| {} | Connections | Out | In |\n|---|---:|---:|---:|\n",
                      Hourly(r) ? "Hour (UTC)" : "Day (UTC)");
  for (const store::Bucket& b : buckets) {
    text += fmt::format("| {} | {} | {} | {} |\n", BucketText(b.start), b.connections,
                        HumanBytes(b.bytes_out), HumanBytes(b.bytes_in));
  }
}

// An HTML table of the buckets.
void AppendHTMLTable(std::string& text, const BucketReport& r,
                     const std::vector<store::Bucket>& buckets) {
  text += fmt::format(
      "<table><thead><tr><th>{}</th><th>Connections</th><th>Out</th><th>In</th></tr></thead>"
      "<tbody>\n",
      Hourly(r) ? "Hour (UTC)" : "Day (UTC)");
  for (const store::Bucket& b : buckets) {
    // The cell shows the short size and its tooltip the exact one: 1258291 bytes reads "1.2M" with
    // the title "1258291 bytes".
    text += fmt::format(
        "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\" title=\"{} bytes\">{}</td>"
        "<td class=\"n\" title=\"{} bytes\">{}</td></tr>\n",
        BucketText(b.start), b.connections, b.bytes_out, HumanBytes(b.bytes_out), b.bytes_in,
        HumanBytes(b.bytes_in));
  }
  text += "</tbody></table>\n";
}

// Outside text as the page shows it.
std::string PageText(std::string_view s) { return EscapeHtml(VisibleText(s)); }

// Goes into the page as a format argument, not as part of the format string, so its braces need no
// doubling.
constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark;--bg:#fff;--fg:#1d1d1f;--muted:#6e6e73;--line:#d2d2d7}"
    "@media (prefers-color-scheme:dark){:root{--bg:#1c1c1e;--fg:#f2f2f7;--muted:#a1a1a6;"
    "--line:#3a3a3c}}"
    "body{font:14px/1.4 system-ui,sans-serif;background:var(--bg);color:var(--fg);"
    "margin:2em auto;max-width:56em;padding:0 1em}"
    ".gen{color:var(--muted)}h2{margin-top:1.6em}h3{font-size:1em;margin:1em 0 .3em}"
    "table{border-collapse:collapse}th,td{padding:.2em .8em;border-bottom:1px solid var(--line);"
    "text-align:left}td.n{text-align:right;font-variant-numeric:tabular-nums}";

}  // namespace

// Thirteen characters are a date and an hour: "2027-01-03T14" becomes "2027-01-03 14:00", the
// separator at index 10 being skipped. Text of another length, such as the day "2027-01-03", is
// returned unchanged.
std::string BucketText(std::string_view start) {
  if (start.size() == 13) {
    return fmt::format("{} {}:00", start.substr(0, 10), start.substr(11, 2));
  }
  return std::string(start);
}

// Completes a start to a full UTC timestamp: "2027-01-03T14" gives "2027-01-03T14:00:00Z" and
// "2027-01-03" gives "2027-01-03T00:00:00Z". An empty start would give "T00:00:00Z", so callers
// must test for it first.
std::string BucketTime(std::string_view start) {
  if (start.size() == 13) return fmt::format("{}:00:00Z", start);
  return fmt::format("{}T00:00:00Z", start);
}

std::string DestinationText(const store::DestinationBuckets& dest) {
  const std::string ip =
      dest.ip.find(':') == std::string::npos ? dest.ip : fmt::format("[{}]", dest.ip);
  const std::string where = fmt::format("{}:{}/{}", ip, dest.port, dest.protocol);
  return dest.domain.empty() ? where : fmt::format("{} {}", dest.domain, where);
}

// Destinations are listed whenever an application holds some; per_destination is consulted only by
// WriteBucketJSON.
Status WriteBucketTable(std::ostream& out, const BucketReport& report) {
  std::string text = fmt::format("{}, {}\n", Title(report), Coverage(report));
  if (report.apps.empty()) {
    text += fmt::format("No traffic by {} in the store for this window.\n", SizeWord(report));
  }
  for (const store::AppBuckets& app : report.apps) {
    text += fmt::format("\n{}\n", TerminalCell(app.name));
    AppendBucketLines(text, report, app.buckets, "  ");
    for (const store::DestinationBuckets& dest : app.destinations) {
      text += fmt::format("  {}\n", TerminalCell(DestinationText(dest)));
      AppendBucketLines(text, report, dest.buckets, "    ");
    }
  }
  return WriteText(out, text);
}

Status WriteBucketJSON(std::ostream& out, const BucketReport& report) {
  json::Value doc;
  json::Append(doc, "by", SizeWord(report));
  // An empty `from` means no lower bound and is written as an empty JSON value, never passed to
  // BucketTime.
  json::Append(doc, "since", report.from.empty() ? json::Value() : json::Value(BucketTime(report.from)));
  json::Value apps = json::Value::array();
  for (const store::AppBuckets& app : report.apps) {
    json::Value item;
    json::Append(item, "app", app.name);
    json::Append(item, "app_id", app.app_id);
    json::Append(item, "buckets", BucketsJson(app.buckets));
    // Decided by the report's flag, not by whether destinations exist: with it set, an application
    // without destinations still gets an empty array, which a reader can tell from a report that
    // did not ask for them.
    if (report.per_destination) {
      json::Value dests = json::Value::array();
      for (const store::DestinationBuckets& dest : app.destinations) {
        json::Value d;
        json::Append(d, "domain", dest.domain);
        json::Append(d, "ip", dest.ip);
        json::Append(d, "port", dest.port);
        json::Append(d, "protocol", dest.protocol);
        json::Append(d, "buckets", BucketsJson(dest.buckets));
        dests.push_back(std::move(d));
      }
      json::Append(item, "destinations", std::move(dests));
    }
    apps.push_back(std::move(item));
  }
  json::Append(doc, "apps", std::move(apps));
  // A failed Serialize returns here, before anything has reached `out`.
  return WriteText(out, TRY(json::Serialize(doc, json::Layout::kIndented)) + "\n");
}

Status WriteBucketCSV(std::ostream& out, const BucketReport& report) {
  // The order must match `fields` below, which is filled by position. A report without
  // applications is this header alone.
  constexpr std::array<std::string_view, 10> kHeader = {
      "app",   "scope",       "domain",    "ip",      "port", "protocol",
      "start", "connections", "bytes_out", "bytes_in"};
  std::string text = CSVRecord(kHeader);
  const auto rows = [&text](std::string_view app, std::string_view scope,
                            const store::DestinationBuckets& dest,
                            const std::vector<store::Bucket>& buckets) {
    // Application rows come with a default-constructed destination; its port is left blank so that
    // it is not read as a real port number.
    const std::string port = scope == "app" ? std::string() : std::to_string(dest.port);
    for (const store::Bucket& b : buckets) {
      // These strings need names because `fields` holds only views: a view of a temporary would
      // dangle by the time CSVRecord reads it.
      const std::string start = BucketTime(b.start), connections = std::to_string(b.connections),
                        out_bytes = std::to_string(b.bytes_out),
                        in_bytes = std::to_string(b.bytes_in);
      const std::array<std::string_view, 10> fields = {
          app, scope, dest.domain, dest.ip, port, dest.protocol, start, connections, out_bytes,
          in_bytes};
      text += CSVRecord(fields);
    }
  };
  for (const store::AppBuckets& app : report.apps) {
    rows(app.name, "app", {}, app.buckets);
    for (const store::DestinationBuckets& dest : app.destinations) {
      rows(app.name, "destination", dest, dest.buckets);
    }
  }
  return WriteText(out, text);
}

Status WriteBucketMarkdown(std::ostream& out, const BucketReport& report) {
  std::string coverage = Coverage(report);
  // 'f' (102) - 'a' (97) + 'A' (65) is 70, 'F'. Done before MarkdownText, while the first
  // character is still sure to be that letter.
  coverage.front() = static_cast<char>(coverage.front() - 'a' + 'A');  // "from" or "every"
  std::string text = fmt::format("# {}\n\n_{}_\n", Title(report), MarkdownText(coverage));
  if (report.apps.empty()) {
    text += fmt::format("\nNo traffic by {} in the store for this window.\n", SizeWord(report));
  }
  for (const store::AppBuckets& app : report.apps) {
    text += fmt::format("\n## {}\n\n", MarkdownText(app.name));
    AppendMarkdownTable(text, report, app.buckets);
    for (const store::DestinationBuckets& dest : app.destinations) {
      text += fmt::format("\n### {}\n\n", MarkdownText(DestinationText(dest)));
      AppendMarkdownTable(text, report, dest.buckets);
    }
  }
  return WriteText(out, text);
}

// The page stands alone: its policy forbids loading anything and allows only inline styles, so a
// script, image or outside stylesheet added here would be blocked unless the policy changes too.
Status WriteBucketHTML(std::ostream& out, const BucketReport& report,
                       std::string_view generated_at) {
  const std::string title = Title(report);
  // The arguments are numbered because the title, {0}, is used twice, in the head and as the
  // heading.
  std::string text = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>vantrel — {0}</title>\n<style>{1}</style>\n</head>\n<body>\n<h1>{0}</h1>\n"
      "<div class=\"gen\">generated {2} · {3}</div>\n",
      EscapeHtml(title), kPageStyle, EscapeHtml(generated_at), EscapeHtml(Coverage(report)));
  if (report.apps.empty()) {
    text += fmt::format("<p>No traffic by {} in the store for this window.</p>\n",
                        SizeWord(report));
  }
  for (const store::AppBuckets& app : report.apps) {
    text += fmt::format("<section>\n<h2>{}</h2>\n", PageText(app.name));
    AppendHTMLTable(text, report, app.buckets);
    for (const store::DestinationBuckets& dest : app.destinations) {
      text += fmt::format("<h3>{}</h3>\n", PageText(DestinationText(dest)));
      AppendHTMLTable(text, report, dest.buckets);
    }
    text += "</section>\n";
  }
  text += "</body>\n</html>\n";
  return WriteText(out, text);
}

}  // namespace vantrel::report
