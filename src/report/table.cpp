#include "report/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
  ~Output() {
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

// Writes each application's block: its heading, its names and facts, its destinations.
void WriteAppBlocks(Output& out, const std::vector<ExportApp>& apps, bool first_seen) {
  for (const ExportApp& app : apps) {
    out.Write("\n");
    std::string heading = TerminalCell(app.name);
    if (!app.bundle_id.empty()) heading += "  (" + TerminalCell(app.bundle_id) + ")";
    heading += "  [" + TerminalCell(app.platform) + "]";
    const std::string hint =
        PackageHint(app.name, app.executables, app.package, app.package_checked);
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
    if (!app.container.empty()) {
      out.Write("  container: " + ContainerCell(app.container) + "\n");
    }
    if (!app.destinations || app.destinations->empty()) {
      out.Write("  (no destinations)\n");
    } else {
      WriteDestinations(out, *app.destinations, first_seen);
    }
  }
}

// Writes the lines above the applications: the window's and, when there are none, what to do.
// False when nothing follows.
bool WriteIntroduction(Output& out, bool empty, const store::Window& window) {
  const bool windowed = window.kind != store::Window::Kind::kAll;
  if (windowed) {
    std::string text = WindowText(window);
    if (empty) {
      out.Write("No " + text.substr(0, text.find(',')) + ".\n");
      return false;
    }
    text.front() = 'D';
    out.Write(text + ".\n");
  }
  if (empty) {
    out.Write("No applications with outbound connections recorded yet.\n");
    out.Write("Run `vantrel scan` (add sudo for full host + domain capture).\n");
    return false;
  }
  return true;
}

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

void WriteTable(std::ostream& stream, const std::vector<ExportApp>& apps,
                const store::Window& window) {
  Output out(stream);
  if (!WriteIntroduction(out, apps.empty(), window)) return;
  WriteAppBlocks(out, apps, window.kind == store::Window::Kind::kNew);
}

void WriteGroupedTable(std::ostream& stream, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window) {
  Output out(stream);
  const bool empty =
      std::all_of(groups.begin(), groups.end(), [](const AppGroup& g) { return g.apps.empty(); });
  if (!WriteIntroduction(out, empty, window)) return;
  for (const AppGroup& group : groups) {
    const std::size_t n = group.apps.size();
    out.Write(fmt::format("\n{}: {} application{}\n", TerminalCell(GroupLabel(by, group)), n,
                          n == 1 ? "" : "s"));
    WriteAppBlocks(out, group.apps, window.kind == store::Window::Kind::kNew);
  }
}

}  // namespace vantrel::report
