#include "report/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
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

using Cells = TableRow;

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

void WriteDestinations(Output& out, const std::vector<ExportDest>& dests, bool first_seen) {
  std::vector<Cells> rows;
  rows.reserve(dests.size() + 1);
  rows.push_back({"  DOMAIN", "IP", "PORT", "PROTO", "L7", "CONFIDENCE", "COUNT",
                  first_seen ? "FIRST SEEN" : "LAST SEEN"});
  for (const ExportDest& d : dests) {
    rows.push_back({"  " + Dash(TerminalCell(d.domain)), Dash(TerminalCell(d.ip)),
                    std::to_string(d.port), TerminalCell(d.protocol), Dash(d.l7),
                    TerminalCell(d.attribution) + (d.ech ? "+ECH" : ""), std::to_string(d.count),
                    TerminalCell(first_seen ? d.first_seen : d.last_seen)});
  }
  for (const std::string& line : AlignRows(rows)) out.Write(line);
}

// Writes one application's block: its heading, its names and facts, its destinations.
void WriteAppBlock(Output& out, const ExportApp& app, bool first_seen) {
  out.Write("\n");
  std::string heading = TerminalCell(app.name);
  if (!app.bundle_id.empty()) heading += "  (" + TerminalCell(app.bundle_id) + ")";
  heading += "  [" + TerminalCell(app.platform) + "]";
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
    WriteDestinations(out, *app.destinations, first_seen);
  }
}

// Writes the window's line above the first application.
void WriteWindowLine(Output& out, const store::Window& window) {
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
  TableDocument(std::ostream& out, const store::Window& window) : out_(out), window_(window) {}

  Status Add(const ExportApp& app) override {
    if (!started_) WriteWindowLine(out_, window_);
    started_ = true;
    WriteAppBlock(out_, app, window_.kind == store::Window::Kind::kNew);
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
  bool started_ = false;
};

}  // namespace

std::string TerminalCell(std::string_view s) { return Cut(Escape(s), kMaxColumnWidth); }

std::vector<std::string> AlignRows(const std::vector<TableRow>& rows, std::string_view indent) {
  constexpr std::size_t kCells = std::tuple_size_v<TableRow>;
  std::array<std::size_t, kCells - 1> widths{};
  for (const TableRow& row : rows) {
    for (std::size_t c = 0; c + 1 < kCells; ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const TableRow& row : rows) {
    std::size_t last = kCells - 1;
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

void WriteTable(std::ostream& stream, const std::vector<store::AppRow>& apps) {
  WriteTable(stream, ToExport(apps, false));
}

std::unique_ptr<Document> NewTableDocument(std::ostream& out, const store::Window& window) {
  return std::make_unique<TableDocument>(out, window);
}

void WriteTable(std::ostream& stream, const std::vector<ExportApp>& apps,
                const store::Window& window) {
  TableDocument doc(stream, window);
  (void)WriteEach(doc, apps);
}

void WriteGroupedTable(std::ostream& stream, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window) {
  Output out(stream);
  const bool empty =
      std::all_of(groups.begin(), groups.end(), [](const AppGroup& g) { return g.apps.empty(); });
  if (empty) {
    WriteNothing(out, window);
    out.Done();
    return;
  }
  WriteWindowLine(out, window);
  for (const AppGroup& group : groups) {
    const std::size_t n = group.apps.size();
    out.Write(fmt::format("\n{}: {} application{}\n", TerminalCell(GroupLabel(by, group)), n,
                          n == 1 ? "" : "s"));
    for (const ExportApp& app : group.apps) {
      WriteAppBlock(out, app, window.kind == store::Window::Kind::kNew);
    }
  }
  out.Done();
}

}  // namespace vantrel::report
