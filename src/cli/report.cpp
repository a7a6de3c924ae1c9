#include "cli/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/when.h"
#include "cli/browser.h"
#include "cli/report_buckets.h"
#include "cli/root.h"
#include "cli/table_layout.h"
#include "report/chart_json.h"
#include "report/document.h"
#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/html.h"
#include "report/identity_text.h"
#include "report/run_export.h"
#include "report/run_table.h"
#include "report/table.h"
#include "store/app_facts.h"
#include "store/endpoint_owner.h"
#include "store/capture_loss.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/run.h"
#include "store/store.h"

namespace vantrel::cli {
namespace {

using Format = ReportFormat;

// Format names are exact and case-sensitive.
std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "table") return Format::kTable;
  if (name == "json") return Format::kJSON;
  if (name == "csv") return Format::kCSV;
  if (name == "md" || name == "markdown") return Format::kMarkdown;
  if (name == "html" || name == "htm") return Format::kHTML;
  return std::nullopt;
}

}  // namespace

// Local time as 2024-05-01 11:30:00 CEST; a numeric offset where the zone has no abbreviation.
std::string GeneratedAt() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The date and time take 19 characters and a terminating null, well inside the 32 bytes.
  char when[32], zone[16];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns 0 when the zone name is empty or does not fit, and then leaves the buffer's
  // contents unspecified, so the return value is tested before zone[0] is read.
  if (std::strftime(zone, sizeof zone, "%Z", &local) == 0 || zone[0] == '\0') {
    std::strftime(zone, sizeof zone, "%z", &local);
  }
  return std::string(when) + " " + zone;
}

namespace {

// The document of `report --by unit|container`.
Status WriteGroupedDocument(std::ostream& out, Format format, report::GroupBy by,
                            std::vector<report::ExportApp> apps, const store::Window& window,
                            const report::TableOptions& table) {
  const std::vector<report::AppGroup> groups = report::GroupApps(by, std::move(apps));
  switch (format) {
    case Format::kTable:
      report::WriteGroupedTable(out, by, groups, window, table);
      if (!out) return Fail(report::WriteError());
      return Ok();
    case Format::kJSON:
      return report::WriteGroupedJSON(out, by, groups, window);
    case Format::kCSV:
      return report::WriteGroupedCSV(out, by, groups, window);
    case Format::kMarkdown:
      return report::WriteGroupedMarkdown(out, by, groups, window);
    case Format::kHTML:
      return report::WriteGroupedHTML(out, by, groups, GeneratedAt(), window);
  }
  return Ok();
}

report::DocumentForm FormOf(Format format) {
  switch (format) {
    case Format::kTable:
      return report::DocumentForm::kTable;
    case Format::kJSON:
      return report::DocumentForm::kJSON;
    case Format::kCSV:
      return report::DocumentForm::kCSV;
    case Format::kMarkdown:
      return report::DocumentForm::kMarkdown;
    case Format::kHTML:
      break;
  }
  return report::DocumentForm::kHTML;
}

// The page cache of the report's reader: a long-kept inventory reads an application's rows
// from pages all over its usage table (see AppCursor::Open).
constexpr int kReportCacheKiB = 32 * 1024;

// The applications of a document, one at a time: the next one, or nullopt after the last.
using AppSource = std::function<Result<std::optional<store::AppRow>>()>;

// An application as the documents take it, its grouped rows (with `group`) ordered and cut
// as `cut` says.
report::ExportApp ExportOf(store::AppRow&& row, bool group, const store::Window& window,
                           const GroupedCut& cut) {
  report::ExportApp app = report::ToExportApp(std::move(row), group, window);
  if (group && app.destinations) {
    if (cut.order) store::SortByOrder(*app.destinations, *cut.order);
    if (cut.top > 0 && app.destinations->size() > static_cast<std::size_t>(cut.top)) {
      app.destinations->resize(static_cast<std::size_t>(cut.top));
    }
  }
  return app;
}

// Writes the document of `format` over what `next` yields, holding one application at a time.
// `charts` is the page's chart data (report::ReadPageCharts, serialised); empty for none.
Status WriteDocument(std::ostream& out, Format format, const AppSource& next, bool group,
                     bool hosts, bool facts, bool owners, const store::Window& window,
                     report::GroupBy by, const report::TableOptions& table, const GroupedCut& cut,
                     const std::string& charts = {}) {
  if (by != report::GroupBy::kApp) {
    // The groups are made of the whole list: an application stands under each of its units.
    std::vector<report::ExportApp> apps;
    while (std::optional<store::AppRow> row = TRY(next())) {
      apps.push_back(ExportOf(std::move(*row), group, window, cut));
    }
    return WriteGroupedDocument(out, format, by, std::move(apps), window, table);
  }
  const std::unique_ptr<report::Document> doc = report::NewDocument(
      out, FormOf(format),
      {.window = window,
       .hosts = hosts,
       .facts = facts,
       .owners = owners,
       .generated_at = format == Format::kHTML ? GeneratedAt() : std::string(),
       .table = table,
       .charts = format == Format::kHTML ? charts : std::string()});
  while (std::optional<store::AppRow> row = TRY(next())) {
    TRY(doc->Add(ExportOf(std::move(*row), group, window, cut)));
  }
  TRY(doc->Finish());
  // The table reports no write error of its own: the stream keeps it.
  if (format == Format::kTable && !out) return Fail(report::WriteError());
  return Ok();
}

// An output stream's buffer over a descriptor it does not own, written out through WriteAll
// 64 KiB at a time, so that a write error keeps its cause ("write <path>: <strerror>"). After
// the first error nothing more is written and every write fails.
class FdBuffer : public std::streambuf {
 public:
  FdBuffer(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kSize) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  FdBuffer(const FdBuffer&) = delete;
  FdBuffer& operator=(const FdBuffer&) = delete;

  const std::optional<Error>& WriteFailure() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kSize = 64 * 1024;

  bool Drain() {
    if (error_) return false;
    const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buf_.data(), buf_.data() + buf_.size());
    if (Status written = WriteAll(fd_, held, path_); !written) {
      error_ = std::move(written).error();
      return false;
    }
    return true;
  }

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  std::optional<Error> error_;
};

// The start of the window a WHEN names, as stored times are written.
Result<std::string> WindowStart(std::string_view flag, const std::string& when,
                                std::chrono::system_clock::time_point now) {
  const auto start =
      TRY_WRAP(ParseWhen(when, now), "invalid argument {} for \"{}\" flag", Quote(when), flag);
  return FormatTimestamp(start);
}

// The temporary page's place, private to this user, so that the pages of two users (one of
// them root, through sudo) never meet: vantrel-report.html in $XDG_RUNTIME_DIR when that is a
// folder of this user's that no one else may write to, otherwise vantrel-report-UID.html in
// $TMPDIR, or in /tmp when TMPDIR is empty or unset, joined as a path (no doubled slash).
std::string TempReportPath() {
  namespace fs = std::filesystem;
  const uid_t uid = ::geteuid();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      return (fs::path(runtime) / "vantrel-report.html").lexically_normal().string();
    }
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return (dir / fmt::format("vantrel-report-{}.html", uid)).lexically_normal().string();
}

// Opens the temporary page at `path` for writing, truncated. The folder is shared with other
// users, so the last component is never followed as a symbolic link, and a file that is not a
// regular file of this user with a single link is refused rather than written through. The
// page is made readable by its owner only.
Result<UniqueFd> OpenTempPage(const std::string& path) {
  // Not truncated yet: what lies there is checked first.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // With O_NOFOLLOW a symbolic link at this name makes the open itself fail, so it is reported
  // here and not by the checks below.
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  // The checks ask the open descriptor and not the path, so they describe the very file that will
  // be written even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "open " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(MakeError(ErrorCode::kPermission, "open {}: not a regular file; remove it or set TMPDIR", path));
  }
  // The effective user counts, so a run under sudo refuses a page that an ordinary user left in
  // the same folder.
  if (st.st_uid != ::geteuid()) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: the file belongs to another user; remove it or set TMPDIR", path));
  }
  // With a second link, emptying the file here would also empty it under its other name.
  if (st.st_nlink != 1) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: the file has other hard links; remove it or set TMPDIR", path));
  }
  // The 0600 given to open applies only when the file is created, so an existing page gets its
  // mode set here. The mode comes before the truncation, and both come before any new content is
  // written.
  if (::fchmod(fd.Get(), 0600) != 0 || ::ftruncate(fd.Get(), 0) != 0) {
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  return fd;
}

// --since and --new, which pick the part of the inventory shown.
void AddWindowFlags(CLI::App& cmd, ReportFlags& flags) {
  // Kept as given, so that an empty WHEN is refused rather than taken for none.
  CLI::Option* since =
      cmd.add_option("--since",
                     "only destinations seen since WHEN, with that period's counts and bytes")
          ->each([&flags](const std::string& when) { flags.since = when; })
          ->option_text("WHEN");
  // This option has to be added after --since, because excludes needs the pointer to that option.
  // Giving both is then a parse error, which is why ReportWindow can look at one after the other.
  cmd.add_option("--new",
                 "only destinations first seen since WHEN, newest first (with --group-domains: "
                 "domains new to the app); WHEN is a duration back (24h, 7d), a date "
                 "(2026-12-01) or an RFC 3339 time")
      ->each([&flags](const std::string& when) { flags.fresh = when; })
      ->option_text("WHEN")
      ->excludes(since);
}

// --by, which groups the applications, and with `time_buckets` shows their traffic by hour
// or day.
void AddByFlag(CLI::App& cmd, ReportFlags& flags, bool time_buckets) {
  if (!time_buckets) {
    cmd.add_option("--by", flags.by,
                   "group the applications by what ran them: app (each on its own), unit (the "
                   "systemd unit) or container")
        ->option_text("app|unit|container");
    return;
  }
  cmd.add_option("--by", flags.by,
                 "group the applications by what ran them: app (each on its own), unit (the "
                 "systemd unit) or container; or show their traffic by UTC hour or day (--since "
                 "picks the window: by default every hour kept, or the last 90 days)")
      ->option_text("app|unit|container|hour|day");
}

}  // namespace

void AddReportFlags(CLI::App& cmd, ReportFlags& flags, std::string_view default_format,
                    bool time_buckets) {
  flags.format = std::string(default_format);
  cmd.add_option("-f,--format", flags.format, "output format: table|json|csv|md|html")
      ->capture_default_str();
  cmd.add_option("-o,--out", flags.out, "write to file instead of stdout")->option_text("TEXT");
  cmd.add_flag("--group-domains", flags.group_domains,
               "collapse destinations to their registrable domain (eTLD+1)");
  cmd.add_flag("--open", flags.open, "render a searchable HTML report and open it in your browser");
  cmd.add_flag("--utc", flags.utc,
               "table: exact UTC times, also on a terminal (where they are relative)");
  AddWindowFlags(cmd, flags);
  AddByFlag(cmd, flags, time_buckets);
  AddFilterFlags(cmd, flags);
}

namespace {

// The check of a count of --top and --apps: a decimal number from 1 up.
std::string CheckCount(const std::string& text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return "want a whole number from 1 up";
  }
  return {};
}

}  // namespace

void AddFilterFlags(CLI::App& cmd, ReportFlags& flags) {
  cmd.add_option("apps", flags.apps, "only these applications: names (any case) or ids")
      ->option_text("APP...");
  cmd.add_option("--domain",
                 "only destinations of PATTERN: a name or registrable domain, *.NAME (the names "
                 "below it), an address, a network ADDRESS/BITS, or as:NUMBER (an autonomous "
                 "system)")
      ->each([&flags](const std::string& pattern) { flags.domain = pattern; })
      ->option_text("PATTERN");
  cmd.add_option("--sort", flags.sort,
                 "order each application's destinations, and the applications, by the last or "
                 "first sighting, bytes or observations (most first), or by name")
      ->option_text("last|first|bytes|count|name");
  cmd.add_option("--top", flags.top, "only the first N destinations of each application")
      ->check(CLI::Validator(CheckCount, "", "count"))
      ->option_text("N");
  cmd.add_option("--apps", flags.app_count, "only the first N applications")
      ->check(CLI::Validator(CheckCount, "", "count"))
      ->option_text("N");
}

namespace {

// The order --sort names; nullopt for none given.
Result<std::optional<store::DestinationOrder>> SortOrder(const std::string& sort) {
  if (sort.empty()) return std::optional<store::DestinationOrder>();
  if (sort == "last") return store::DestinationOrder::kLastSeen;
  if (sort == "first") return store::DestinationOrder::kFirstSeen;
  if (sort == "bytes") return store::DestinationOrder::kBytes;
  if (sort == "count") return store::DestinationOrder::kCount;
  if (sort == "name") return store::DestinationOrder::kName;
  return Fail(MakeError(ErrorCode::kInvalidArgument,
                        "unknown sort {} (want last|first|bytes|count|name)", Quote(sort)));
}

}  // namespace

Result<store::Query> ReportQuery(const ReportFlags& flags,
                                 std::chrono::system_clock::time_point now) {
  store::Query query = store::InventoryQuery(TRY(ReportWindow(flags, now)));
  query.filter.app_names = flags.apps;
  if (flags.domain) query.filter.destination = TRY(store::ParseDomainPattern(*flags.domain));
  if (const auto order = TRY(SortOrder(flags.sort))) query.order = *order;
  // Grouped rows are cut after grouping (GroupedCut): a name's rows make one.
  if (!flags.group_domains) query.page.per_app = flags.top;
  query.page.apps = flags.app_count;
  return query;
}

bool PlainReport(const ReportFlags& flags) {
  return flags.apps.empty() && !flags.domain && !flags.since && !flags.fresh &&
         flags.sort.empty() && flags.top == 0 && flags.app_count == 0;
}

GroupedCut GroupedCutOf(const ReportFlags& flags) {
  GroupedCut cut;
  cut.top = flags.top;
  if (const auto order = SortOrder(flags.sort); order && *order) cut.order = **order;
  return cut;
}

Result<report::GroupBy> ReportGroupBy(const ReportFlags& flags) {
  return report::ParseGroupBy(flags.by);
}

// Turns the relative WHEN into a fixed start. The caller passes `now`, so a duration such as 24h
// is counted back from the moment the command runs and not from when the flags were parsed.
Result<store::Window> ReportWindow(const ReportFlags& flags,
                                   std::chrono::system_clock::time_point now) {
  store::Window window;
  if (flags.since) {
    window.kind = store::Window::Kind::kSeen;
    window.start = TRY(WindowStart("--since", *flags.since, now));
  } else if (flags.fresh) {
    window.kind = store::Window::Kind::kNew;
    window.start = TRY(WindowStart("--new", *flags.fresh, now));
    // Grouping changes what counts as new: a new host under a domain the app already contacted is
    // then not new. It has no such effect on --since, so by_target is left alone there.
    window.by_target = flags.group_domains;
  }
  return window;
}

namespace {

// What `write` writes, to standard output, or to `out_path` (the temporary page when
// `temp_page`: OpenTempPage), then "wrote <path>" on standard error.
Status WriteOut(const Globals& globals, const std::string& out_path, bool temp_page,
                const std::function<Status(std::ostream&)>& write) {
  if (out_path.empty()) {
    const Status written = write(*globals.out);
    globals.out->flush();
    return written;
  }
  UniqueFd fd = temp_page ? TRY(OpenTempPage(out_path))
                          : TRY(OpenOutputFile(out_path, 0666, NewFileMode::kLessUmask));
  {
    FdBuffer buffer(fd.Get(), out_path);
    std::ostream stream(&buffer);
    Status written = write(stream);
    stream.flush();
    // The file system's own reason comes before the writer's account of it.
    if (buffer.WriteFailure()) return Fail(*buffer.WriteFailure());
    TRY(written);
  }
  // The temporary page's descriptor closes without a check, as it always has.
  if (!temp_page && ::close(fd.Release()) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("close {}", out_path)));
  }
  *globals.err << "wrote " << out_path << "\n";
  return Ok();
}

}  // namespace

Status WriteReportOutput(const Globals& globals, std::string format, std::string out_path,
                         bool open, const DocumentWriter& write) {
  if (open && (format.empty() || format == "table")) format = "html";

  // Only the exact name html goes to the temporary page; htm without a path is standard output.
  const bool temp_page = format == "html" && out_path.empty();
  if (temp_page) out_path = TempReportPath();
  // Checked before any file is made, so a wrong name leaves nothing behind.
  const std::optional<Format> kind = ParseFormat(format);
  if (!kind) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "unknown format {} (want table|json|csv|md|html)",
                          Quote(format)));
  }

  TRY(WriteOut(globals, out_path, temp_page,
               [&](std::ostream& out) { return write(out, *kind); }));
  // A document on standard output is no page to open.
  if (out_path.empty()) return Ok();
  if (open) {
    if (Status started = OpenBrowser(out_path); !started) {
      return Fail(MakeError(started.error().Code(), "could not open browser: {} (open {} manually)",
                            started.error().Message(), out_path));
    }
  }
  return Ok();
}

namespace {

// The document over `next` to standard output or to `out_path`, as WriteReport says.
Status WriteApps(const Globals& globals, const AppSource& next, bool hosts, bool facts,
                 bool owners, std::string format, std::string out_path, bool group_domains,
                 bool open, const store::Window& window, report::GroupBy by,
                 const report::TableOptions& table, const GroupedCut& cut,
                 const std::string& charts = {}) {
  return WriteReportOutput(
      globals, std::move(format), std::move(out_path), open,
      [&](std::ostream& out, Format kind) {
        return WriteDocument(out, kind, next, group_domains, hosts, facts, owners, window, by,
                             table, cut, charts);
      });
}

// The applications and destinations a report by hour or day keeps: the flags' filter with its
// application words resolved (store::ResolveApps, whose error names a word that names none).
Result<store::Filter> BucketFilter(const Globals& globals, const ReportFlags& flags,
                                   std::chrono::system_clock::time_point now) {
  const store::Query query = TRY(ReportQuery(flags, now));
  if (query.filter.app_names.empty()) return query.filter;
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  return store::ResolveApps(*store, query.filter);
}

// The rows of a list, one at a time.
AppSource ListSource(const std::vector<store::AppRow>& rows) {
  return [&rows, at = std::size_t{0}]() mutable -> Result<std::optional<store::AppRow>> {
    if (at == rows.size()) return std::optional<store::AppRow>();
    return std::optional<store::AppRow>(rows[at++]);
  };
}

// The applications of a cursor read on a thread of its own, at most kAhead ahead of the
// writer, so that reading the database and writing the document overlap; memory holds at
// most kAhead + 2 applications. The cursor is used only by that thread until this goes, which
// waits for it.
class Prefetch {
 public:
  explicit Prefetch(store::AppCursor& cursor) : cursor_(cursor), thread_([this] { Run(); }) {}
  ~Prefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // As AppCursor::Next; not called again after the last application or an error.
  Result<std::optional<store::AppRow>> Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Result<std::optional<store::AppRow>> next = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return next;
  }

 private:
  static constexpr std::size_t kAhead = 2;

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
      }
      Result<std::optional<store::AppRow>> next = cursor_.Next();
      const bool last = !next || !*next;
      {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(next));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  store::AppCursor& cursor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Result<std::optional<store::AppRow>>> ready_;  // guarded by mu_
  bool stop_ = false;                                       // guarded by mu_
  std::thread thread_;  // last, so that it starts when the rest is made
};

// The layout of a table written to standard output or to `out_path`, without its overview;
// nullopt when `format` (or --open) writes no table.
std::optional<report::TableOptions> TableFor(const Globals& globals, std::string_view format,
                                             std::string_view out_path, bool open, bool utc) {
  if (open || ParseFormat(format) != Format::kTable) return std::nullopt;
  return TableLayout(globals.out_is_terminal && out_path.empty(), utc);
}

// The charts of the page of `window` at the store's time, as the page's JSON.
Result<std::string> PageCharts(store::Store& store, const store::Window& window) {
  std::optional<std::chrono::system_clock::time_point> start;
  if (window.kind != store::Window::Kind::kAll) start = TRY(ParseTimestamp(window.start));
  const auto now = TRY(ParseTimestamp(store.Now()));
  const json::Value charts = TRY(report::ReadPageCharts(store, now, start));
  return json::Serialize(charts, json::Layout::kCompact);
}

}  // namespace

Status WriteReport(const Globals& globals, std::string format, std::string out_path,
                   bool group_domains, bool open, const store::Query& asked, report::GroupBy by,
                   bool utc, const GroupedCut& cut) {
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  store::Query query = asked;
  query.filter = TRY(store::ResolveApps(*store, asked.filter));
  const store::Window& window = query.window;
  // Spans of the window in which capture lost something make its counts incomplete: one line
  // says so, after the document. Read first, while no cursor holds a connection.
  const store::LossSummary losses = TRY(store::ReadCaptureLosses(*store, window.start));
  // Whether some application has a Linux fact (the CSV's columns of them), from the small
  // application and process tables; only the CSV needs to know before its first row.
  bool facts = false;
  // Whether some address has a known owner (the CSV's columns of it), from the endpoint table.
  bool owners = false;
  if (ParseFormat(format) == Format::kCSV) {
    for (const auto& [id, f] : TRY(store::ReadAppFacts(*store))) {
      facts = facts || report::HasLinuxFacts(f);
    }
    owners = TRY(store::AnyEndpointOwner(*store));
  }
  // The page's charts of the window, read before the rows like the losses.
  std::string charts;
  if (ParseFormat(open && (format.empty() || format == "table") ? "html" : format) ==
      Format::kHTML) {
    charts = TRY(PageCharts(*store, window));
  }
  const bool whole = window.kind == store::Window::Kind::kAll && !query.filter.destination &&
                     query.order == store::DestinationOrder::kName && query.page.per_app == 0 &&
                     query.page.apps == 0;
  std::optional<report::TableOptions> table = TableFor(globals, format, out_path, open, utc);
  if (table && whole) {
    // The overview of the whole inventory (or of the applications named) comes from the
    // per-application totals, before the cursor streams it.
    store::Query last_day = query;
    last_day.window = {.kind = store::Window::Kind::kNew,
                       .start = FormatTimestamp(table->now - std::chrono::hours(24)),
                       .by_target = false};
    // No activity series is wanted: a first day after every stored one reads none.
    last_day.days_from = "9999-12-31";
    table->overview = report::OverviewOf(TRY(store::ReadAppSummaries(*store, last_day)));
  }
  if (whole) {
    // The whole inventory (or whole applications) streams from a cursor, one application in
    // memory at a time.
    const std::unique_ptr<store::AppCursor> cursor =
        TRY(store::AppCursor::Open(*store, query, kReportCacheKiB));
    Prefetch ahead(*cursor);
    const AppSource next = [&ahead] { return ahead.Next(); };
    TRY(WriteApps(globals, next, false, facts, owners, std::move(format), std::move(out_path),
                  group_domains, open, window, by, table.value_or(report::TableOptions{}), cut,
                  charts));
  } else {
    // A window's or a filter's rows come across applications in the order of their statement;
    // another order, or a cap, needs them all.
    const std::vector<store::AppRow> rows = TRY(store::ReadApps(*store, query));
    const bool filtered = query.filter.destination || !query.filter.app_ids.empty();
    if (rows.empty() && filtered && table) {
      // Not the empty inventory's advice to go and scan: the inventory holds what was asked
      // for no longer, or never did.
      TRY(WriteOut(globals, out_path, false, [](std::ostream& out) -> Status {
        out << "No destination matches.\n";
        if (!out) return Fail(report::WriteError());
        return Ok();
      }));
    } else {
      if (table) table->overview = report::OverviewOf(rows, table->now);
      TRY(WriteApps(globals, ListSource(rows), false, facts, owners, std::move(format),
                    std::move(out_path), group_domains, open, window, by,
                    table.value_or(report::TableOptions{}), cut, charts));
    }
  }
  if (losses.spans > 0) {
    *globals.err << store::LossLine(losses) << "\n";
    globals.err->flush();
  }
  return Ok();
}

Status WriteRows(const Globals& globals, const std::vector<store::AppRow>& rows, std::string format,
                 std::string out_path, bool group_domains, bool open, const store::Window& window,
                 report::GroupBy by, bool utc, const GroupedCut& cut) {
  const bool hosts = std::any_of(rows.begin(), rows.end(),
                                 [](const store::AppRow& row) { return !row.host.empty(); });
  const bool facts = std::any_of(rows.begin(), rows.end(), report::HasLinuxFacts<store::AppRow>);
  const bool owners = std::any_of(rows.begin(), rows.end(), [](const store::AppRow& row) {
    return std::any_of(row.destinations.begin(), row.destinations.end(),
                       [](const store::Destination& d) { return d.HasOwner(); });
  });
  report::TableOptions table =
      TableFor(globals, format, out_path, open, utc).value_or(report::TableOptions{});
  table.overview = report::OverviewOf(rows, table.now);
  return WriteApps(globals, ListSource(rows), hosts, facts, owners, std::move(format),
                   std::move(out_path), group_domains, open, window, by, table, cut);
}

// `report --runs` and `report --run ID|last`: the runs stored by `vantrel run`, as tables.
struct RunReportFlags {
  std::optional<std::string> run;
  bool runs = false;
};

Status WriteRunReport(const Globals& globals, const ReportFlags& flags,
                      const RunReportFlags& which) {
  // One run is a table or a document of its own; the list of runs only a table.
  const std::optional<Format> format = ParseFormat(flags.format);
  const bool document = which.run && (format == Format::kJSON || format == Format::kCSV ||
                                      format == Format::kMarkdown);
  if ((format != Format::kTable && !document) || (!flags.out.empty() && !document) ||
      flags.open || !PlainReport(flags) || flags.group_domains || flags.by != "app") {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "--run and --runs take no other report flag but --run's -f "
                          "json|csv|md and -o"));
  }
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  if (which.runs) {
    report::WriteRunList(*globals.out, TRY(store::ReadRuns(*store)));
    globals.out->flush();
    if (!*globals.out) return Fail(report::WriteError());
    return Ok();
  }
  const store::RunRecord run = TRY(store::FindRun(*store, *which.run));
  const std::vector<store::RunDestination> destinations =
      TRY(store::ReadRunDestinations(*store, run.id));
  const std::vector<store::RunLookup> lookups = TRY(store::ReadRunLookups(*store, run.id));
  return WriteOut(globals, flags.out, false, [&](std::ostream& out) -> Status {
    switch (*format) {
      case Format::kJSON:
        return report::WriteRunJSON(out, run, destinations, lookups);
      case Format::kCSV:
        return report::WriteRunCSV(out, run, destinations);
      case Format::kMarkdown:
        return report::WriteRunMarkdown(out, run, destinations, lookups);
      case Format::kTable:
      case Format::kHTML:
        break;
    }
    report::WriteRun(out, run, destinations, lookups);
    if (!out) return Fail(report::WriteError());
    return Ok();
  });
}

// The list of stored runs under the inventory's table; nothing when there are none.
Status WriteRunsAfterTable(const Globals& globals) {
  // WriteReport's store was closed when it returned, so the database is opened again.
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  const std::vector<store::RunRecord> runs = TRY(store::ReadRuns(*store));
  if (runs.empty()) return Ok();
  *globals.out << "\nRuns of \"vantrel run\" (report --run ID shows one):\n";
  report::WriteRunList(*globals.out, runs);
  globals.out->flush();
  if (!*globals.out) return Fail(report::WriteError());
  return Ok();
}

// The document `flags` ask for over the inventory: its traffic by hour or day, or its
// applications.
Status WriteInventoryReport(const Globals& globals, const ReportFlags& flags) {
  const auto now = std::chrono::system_clock::now();
  if (IsTimeBucketBy(flags.by)) {
    return WriteTimeBucketReport(globals, flags, TRY(BucketFilter(globals, flags, now)), now);
  }
  const report::GroupBy by = TRY(LocalReportGroupBy(flags));
  const store::Query query = TRY(ReportQuery(flags, now));
  return WriteReport(globals, flags.format, flags.out, flags.group_domains, flags.open, query, by,
                     flags.utc, GroupedCutOf(flags));
}

Command NewReportCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("report", "Print the accumulated per-application inventory");
  auto flags = std::make_shared<ReportFlags>();
  AddReportFlags(*cmd, *flags, "table");
  auto runs = std::make_shared<RunReportFlags>();
  CLI::Option* list =
      cmd->add_flag("--runs", runs->runs, "list the runs stored by \"vantrel run\"");
  cmd->add_option("--run",
                  "show one run stored by \"vantrel run\": per process, its destinations "
                  "(ID from --runs, or last), as a table or -f json|csv|md")
      ->each([runs](const std::string& id) { runs->run = id; })
      ->option_text("ID")
      ->excludes(list);
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags, runs]() -> Status {
            if (runs->runs || runs->run) return WriteRunReport(globals, *flags, *runs);
            TRY(WriteInventoryReport(globals, *flags));
            // The whole inventory's table on the terminal ends with the stored runs, when there
            // are any; a filtered or ordered one is an answer to its question only.
            if (flags->format != "table" || !flags->out.empty() || flags->open ||
                !PlainReport(*flags)) {
              return Ok();
            }
            return WriteRunsAfterTable(globals);
          }};
}

Command NewExportCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("export", "Export the inventory as JSON/CSV/Markdown/HTML");
  auto flags = std::make_shared<ReportFlags>();
  AddReportFlags(*cmd, *flags, "json");
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags] { return WriteInventoryReport(globals, *flags); }};
}

Command NewOpenCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "open", "Render a searchable HTML report of the inventory and open it in your browser");
  auto flags = std::make_shared<ReportFlags>();
  cmd->add_flag("--group-domains", flags->group_domains,
                "collapse destinations to their registrable domain (eTLD+1)");
  AddWindowFlags(*cmd, *flags);
  AddByFlag(*cmd, *flags, true);
  AddFilterFlags(*cmd, *flags);
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals, flags] {
            // The page, to the temporary place, opened in the browser.
            flags->format = "html";
            flags->open = true;
            return WriteInventoryReport(globals, *flags);
          }};
}

}  // namespace vantrel::cli
