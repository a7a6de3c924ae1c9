#include "report/export_csv.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <span>

#include "base/utf8.h"
#include "report/identity_text.h"

namespace vantrel::report {
namespace {

// The executables and then the ECH mark came after the other columns, so they stand last and
// every older column keeps its place.
constexpr std::size_t kCSVColumns = 18;
constexpr std::array<std::string_view, kCSVColumns> kCSVHeader = {
    "app",       "bundle_id", "platform",   "processes", "domain",      "registrable_domain",
    "ip",        "port",      "protocol",   "l7",        "attribution", "count",
    "bytes_out", "bytes_in",  "first_seen", "last_seen", "executables", "ech"};
// The columns a report of a window adds after them.
constexpr std::array<std::string_view, 2> kCSVWindowHeader = {"window", "window_start"};
// The column a fleet's report adds after them: the host of each row.
constexpr std::string_view kCSVHostHeader = "host";
// The columns of the Linux facts, last, in a document where some application has one.
constexpr std::array<std::string_view, 7> kCSVIdentityHeader = {
    "units",           "package", "container_runtime", "container_id", "container_name",
    "container_image", "pod_uid"};

// The visible text of a CSV cell. A spreadsheet takes a cell starting with = + - @ (or TAB or
// CR, which VisibleText has already written as escapes) for a formula, so such a cell gets a
// leading apostrophe, which spreadsheets show as text and do not display.
std::string CsvCell(std::string_view field) {
  std::string cell = VisibleText(field);
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  return cell;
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

// Appends the field as a record holds it: its cell (CsvCell), quoted where needed.
void AppendField(std::string& out, std::string_view raw) {
  const std::string cell = CsvCell(raw);
  std::string_view field = cell;
  if (!CsvNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (std::size_t q; (q = field.find('"')) != std::string_view::npos;) {
    out.append(field.substr(0, q + 1));
    out += '"';
    field.remove_prefix(q + 1);
  }
  out.append(field);
  out += '"';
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
    field_.clear();
    AppendField(field_, raw);
    Put(field_);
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
  std::string field_;  // the field being written, kept for its capacity
  std::optional<Error> err_;
};

// Every record is filled to the widest form and written as far as this document's columns go:
// the window's two, the host, the seven of the Linux facts and the group's, each where the
// document has it.
class CSVDocument : public Document {
 public:
  CSVDocument(std::ostream& out, const store::Window& window, bool hosts, bool facts,
              std::string_view group_column = {})
      : csv_(out),
        window_(window),
        window_columns_(window.kind != store::Window::Kind::kAll ? kCSVWindowHeader.size() : 0),
        hosts_(hosts),
        facts_(facts),
        facts_at_(kCSVColumns + window_columns_ + (hosts ? 1 : 0)),
        group_at_(facts_at_ + (facts ? kCSVIdentityHeader.size() : 0)),
        group_column_(group_column),
        columns_(group_at_ + (group_column.empty() ? 0 : 1)) {}

  Status Add(const ExportApp& app) override { return AddInGroup(app, {}); }

  // The application's rows with `group` in the group's column.
  Status AddInGroup(const ExportApp& app, std::string_view group) {
    TRY(Start());
    const std::string processes = JoinComma(app.processes);
    const std::string executables = JoinComma(app.executables);
    const std::string units = JoinComma(app.units);
    const std::array<std::string_view, kCSVIdentityHeader.size()> facts = {units,
                                                                           app.package,
                                                                           app.container.runtime,
                                                                           app.container.id,
                                                                           app.container.name,
                                                                           app.container.image,
                                                                           app.container.pod_uid};
    const auto write = [&](Record& row) {
      if (facts_) std::copy(facts.begin(), facts.end(), row.begin() + facts_at_);
      row[group_at_] = group;
      return WriteRecord(row, app.host);
    };
    if (!app.destinations || app.destinations->empty()) {
      Record row{app.name, app.bundle_id, app.platform, processes};
      row[kCSVColumns - 2] = executables;
      return write(row);
    }
    for (const auto& d : *app.destinations) {
      const std::string port = std::to_string(d.port), count = std::to_string(d.count),
                        bytes_out = std::to_string(d.bytes_out),
                        bytes_in = std::to_string(d.bytes_in);
      Record row{
          app.name,  app.bundle_id, app.platform, processes,   d.domain,      d.registrable_domain,
          d.ip,      port,          d.protocol,   d.l7,        d.attribution, count,
          bytes_out, bytes_in,      d.first_seen, d.last_seen, executables, d.ech ? "true" : "false"};
      TRY(write(row));
    }
    return Ok();
  }

  Status Finish() override {
    TRY(Start());
    return csv_.Flush();
  }

 private:
  using Record = std::array<std::string_view, kCSVColumns + kCSVWindowHeader.size() + 1 +
                                                  kCSVIdentityHeader.size() + 1>;

  // The header row, once.
  Status Start() {
    if (started_) return Ok();
    started_ = true;
    Record header{};
    std::copy(kCSVHeader.begin(), kCSVHeader.end(), header.begin());
    if (window_columns_ > 0) {
      std::copy(kCSVWindowHeader.begin(), kCSVWindowHeader.end(), header.begin() + kCSVColumns);
    }
    header[kCSVColumns + window_columns_] = kCSVHostHeader;
    std::copy(kCSVIdentityHeader.begin(), kCSVIdentityHeader.end(), header.begin() + facts_at_);
    header[group_at_] = group_column_;
    return Write(header);
  }

  Status WriteRecord(Record& row, std::string_view host) {
    if (window_columns_ > 0) {
      row[kCSVColumns] = WindowKindName(window_);
      row[kCSVColumns + 1] = window_.start;
    }
    if (hosts_) row[kCSVColumns + window_columns_] = host;
    return Write(row);
  }

  Status Write(const Record& row) {
    auto st = csv_.WriteRow(std::span<const std::string_view>(row).first(columns_));
    if (!st) (void)csv_.Flush();
    return st;
  }

  CsvWriter csv_;
  store::Window window_;
  std::size_t window_columns_;
  bool hosts_;
  bool facts_;
  std::size_t facts_at_;
  std::size_t group_at_;
  std::string_view group_column_;
  std::size_t columns_;
  bool started_ = false;
};

bool AnyHost(const std::vector<ExportApp>& apps) {
  return std::any_of(apps.begin(), apps.end(), [](const ExportApp& a) { return !a.host.empty(); });
}

bool AnyFacts(const std::vector<ExportApp>& apps) {
  return std::any_of(apps.begin(), apps.end(), HasLinuxFacts<ExportApp>);
}

}  // namespace

std::unique_ptr<Document> NewCSVDocument(std::ostream& out, const store::Window& window, bool hosts,
                                         bool facts) {
  return std::make_unique<CSVDocument>(out, window, hosts, facts);
}

Status WriteWindowCSV(std::ostream& out, const std::vector<ExportApp>& apps,
                      const store::Window& window) {
  CSVDocument doc(out, window, AnyHost(apps), AnyFacts(apps));
  return WriteEach(doc, apps);
}

Status WriteGroupedCSV(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window) {
  bool hosts = false;
  bool facts = false;
  for (const AppGroup& group : groups) {
    hosts = hosts || AnyHost(group.apps);
    facts = facts || AnyFacts(group.apps);
  }
  CSVDocument doc(out, window, hosts, facts,
                  by == GroupBy::kContainer ? "group_container_id" : "group_unit");
  for (const AppGroup& group : groups) {
    const std::string_view value = by == GroupBy::kContainer ? group.container.id : group.unit;
    for (const ExportApp& app : group.apps) TRY(doc.AddInGroup(app, value));
  }
  return doc.Finish();
}

Status WriteCSV(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowCSV(out, apps, {});
}


std::string CSVRecord(std::span<const std::string_view> fields) {
  std::string record;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record += ',';
    AppendField(record, fields[i]);
  }
  record += '\n';
  return record;
}

}  // namespace vantrel::report
