#include "report/table.h"

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "model/model.h"

namespace vantrel::report {
namespace {

constexpr std::string_view kDash = "\u2014";
constexpr int kColumns = 8;
constexpr std::size_t kGap = 2;

using Cells = std::array<std::string, kColumns>;

std::string dash(std::string s) { return s.empty() ? std::string(kDash) : s; }

std::string l7(std::int64_t port, std::string_view proto) {
  if (port < 0 || port > 65535) return {};
  return std::string(model::GuessL7(static_cast<std::uint16_t>(port), proto));
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += EscapeForTerminal(n);
  }
  return out;
}

// Writes one piece of output. A failed write is remembered and the stream made usable again,
// so the rest of the listing is still attempted; the failure is restored at the end.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  ~Output() {
    if (failed_) setState(std::ios::badbit);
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
  void setState(std::ios::iostate state) {
    try {
      out_.setstate(state);
    } catch (const std::ios_base::failure&) {
    }
  }
  std::ostream& out_;
  bool failed_ = false;
};

void writeDestinations(Output& out, const std::vector<store::Destination>& dests) {
  std::vector<Cells> rows;
  rows.reserve(dests.size() + 1);
  rows.push_back({"  DOMAIN", "IP", "PORT", "PROTO", "L7", "CONFIDENCE", "COUNT", "LAST SEEN"});
  for (const store::Destination& d : dests) {
    rows.push_back({"  " + dash(EscapeForTerminal(d.Domain)), EscapeForTerminal(d.IP),
                    std::to_string(d.Port), EscapeForTerminal(d.Protocol),
                    dash(l7(d.Port, d.Protocol)), EscapeForTerminal(d.Attribution),
                    std::to_string(d.Count), EscapeForTerminal(d.LastSeen)});
  }
  std::array<std::size_t, kColumns - 1> width{};
  for (const Cells& row : rows) {
    for (int c = 0; c < kColumns - 1; ++c) width[c] = std::max(width[c], RuneCount(row[c]));
  }
  std::string line;
  for (const Cells& row : rows) {
    line.clear();
    for (int c = 0; c < kColumns - 1; ++c) {
      line += row[c];
      line.append(width[c] + kGap - RuneCount(row[c]), ' ');
    }
    line += row[kColumns - 1];
    line += '\n';
    out.Write(line);
  }
}

}  // namespace

void WriteTable(std::ostream& stream, const std::vector<store::AppRow>& apps) {
  Output out(stream);
  if (apps.empty()) {
    out.Write("No applications with outbound connections recorded yet.\n");
    out.Write("Run `vantrel scan` (add sudo for full host + domain capture).\n");
    return;
  }
  for (const store::AppRow& app : apps) {
    out.Write("\n");
    std::string heading = EscapeForTerminal(app.Name);
    if (!app.BundleID.empty()) heading += "  (" + EscapeForTerminal(app.BundleID) + ")";
    heading += "  [" + EscapeForTerminal(app.Platform) + "]\n";
    out.Write(heading);
    if (!app.Processes.empty()) out.Write("  processes: " + join(app.Processes) + "\n");
    if (app.Destinations.empty()) {
      out.Write("  (no destinations)\n");
    } else {
      writeDestinations(out, app.Destinations);
    }
  }
}

}  // namespace vantrel::report
