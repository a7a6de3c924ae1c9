#include "cli/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/when.h"
#include "cli/browser.h"
#include "cli/root.h"
#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/html.h"
#include "report/run_table.h"
#include "report/table.h"
#include "store/capture_loss.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/run.h"
#include "store/store.h"

namespace vantrel::cli {
namespace {

enum class Format { kTable, kJSON, kCSV, kMarkdown, kHTML };

// Format names are exact and case-sensitive.
std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "table") return Format::kTable;
  if (name == "json") return Format::kJSON;
  if (name == "csv") return Format::kCSV;
  if (name == "md" || name == "markdown") return Format::kMarkdown;
  if (name == "html" || name == "htm") return Format::kHTML;
  return std::nullopt;
}

// Local time as 2024-05-01 11:30:00 CEST; a numeric offset where the zone has no abbreviation.
std::string GeneratedAt() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[32], zone[16];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  if (std::strftime(zone, sizeof zone, "%Z", &local) == 0 || zone[0] == '\0') {
    std::strftime(zone, sizeof zone, "%z", &local);
  }
  return std::string(when) + " " + zone;
}

Status WriteDocument(std::ostream& out, Format format, const std::vector<store::AppRow>& rows,
                     bool group, const store::Window& window) {
  const std::vector<report::ExportApp> apps = report::ToExport(rows, group, window);
  switch (format) {
    case Format::kTable:
      report::WriteTable(out, apps, window);
      if (!out) return Fail(report::WriteError());
      return Ok();
    case Format::kJSON:
      return report::WriteWindowJSON(out, apps, window);
    case Format::kCSV:
      return report::WriteWindowCSV(out, apps, window);
    case Format::kMarkdown:
      return report::WriteWindowMarkdown(out, apps, window);
    case Format::kHTML:
      return report::WriteHTML(out, apps, GeneratedAt(), window);
  }
  return Ok();
}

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
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "open " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(MakeError(ErrorCode::kPermission, "open {}: not a regular file; remove it or set TMPDIR", path));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: the file belongs to another user; remove it or set TMPDIR", path));
  }
  if (st.st_nlink != 1) {
    return Fail(MakeError(ErrorCode::kPermission,
                          "open {}: the file has other hard links; remove it or set TMPDIR", path));
  }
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
  cmd.add_option("--new",
                 "only destinations first seen since WHEN, newest first (with --group-domains: "
                 "domains new to the app); WHEN is a duration back (24h, 7d), a date "
                 "(2026-12-01) or an RFC 3339 time")
      ->each([&flags](const std::string& when) { flags.fresh = when; })
      ->option_text("WHEN")
      ->excludes(since);
}

}  // namespace

void AddReportFlags(CLI::App& cmd, ReportFlags& flags, std::string_view default_format) {
  flags.format = std::string(default_format);
  cmd.add_option("-f,--format", flags.format, "output format: table|json|csv|md|html")
      ->capture_default_str();
  cmd.add_option("-o,--out", flags.out, "write to file instead of stdout")->option_text("TEXT");
  cmd.add_flag("--group-domains", flags.group_domains,
               "collapse destinations to their registrable domain (eTLD+1)");
  cmd.add_flag("--open", flags.open, "render a searchable HTML report and open it in your browser");
  AddWindowFlags(cmd, flags);
}

Result<store::Window> ReportWindow(const ReportFlags& flags,
                                   std::chrono::system_clock::time_point now) {
  store::Window window;
  if (flags.since) {
    window.kind = store::Window::Kind::kSeen;
    window.start = TRY(WindowStart("--since", *flags.since, now));
  } else if (flags.fresh) {
    window.kind = store::Window::Kind::kNew;
    window.start = TRY(WindowStart("--new", *flags.fresh, now));
    window.by_target = flags.group_domains;
  }
  return window;
}

Status WriteReport(const Globals& globals, std::string format, std::string out_path,
                   bool group_domains, bool open, const store::Window& window) {
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  const std::vector<store::AppRow> rows =
      TRY(store::ReadApps(*store, store::InventoryQuery(window)));
  // Spans of the window in which capture lost something make its counts incomplete: one line
  // says so, after the document.
  const store::LossSummary losses = TRY(store::ReadCaptureLosses(*store, window.start));
  TRY(WriteRows(globals, rows, std::move(format), std::move(out_path), group_domains, open,
                window));
  if (losses.spans > 0) {
    *globals.err << store::LossLine(losses) << "\n";
    globals.err->flush();
  }
  return Ok();
}

Status WriteRows(const Globals& globals, const std::vector<store::AppRow>& rows,
                 std::string format, std::string out_path, bool group_domains, bool open,
                 const store::Window& window) {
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

  if (out_path.empty()) {
    TRY(WriteDocument(*globals.out, *kind, rows, group_domains, window));
    globals.out->flush();
  } else {
    std::ostringstream doc;
    TRY(WriteDocument(doc, *kind, rows, group_domains, window));
    if (temp_page) {
      const UniqueFd fd = TRY(OpenTempPage(out_path));
      TRY(WriteAll(fd.Get(), doc.view(), out_path));
      // The descriptor closes here; an error of the close itself is not reported.
    } else {
      TRY(WriteFile(out_path, doc.view(), 0666, NewFileMode::kLessUmask));
    }
    *globals.err << "wrote " << out_path << "\n";
    if (open) {
      if (Status started = OpenBrowser(out_path); !started) {
        return Fail(MakeError(started.error().Code(),
                              "could not open browser: {} (open {} manually)",
                              started.error().Message(), out_path));
      }
    }
  }
  return Ok();
}

// `report --runs` and `report --run ID|last`: the runs stored by `vantrel run`, as tables.
struct RunReportFlags {
  std::optional<std::string> run;
  bool runs = false;
};

Status WriteRunReport(const Globals& globals, const ReportFlags& flags,
                      const RunReportFlags& which) {
  if (flags.format != "table" || !flags.out.empty() || flags.open || flags.since || flags.fresh ||
      flags.group_domains) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "--run and --runs print a table and take no other report flag"));
  }
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  if (which.runs) {
    report::WriteRunList(*globals.out, TRY(store::ReadRuns(*store)));
  } else {
    const store::RunRecord run = TRY(store::FindRun(*store, *which.run));
    const std::vector<store::RunDestination> destinations =
        TRY(store::ReadRunDestinations(*store, run.id));
    report::WriteRun(*globals.out, run, destinations, TRY(store::ReadRunLookups(*store, run.id)));
  }
  globals.out->flush();
  if (!*globals.out) return Fail(report::WriteError());
  return Ok();
}

// The list of stored runs under the inventory's table; nothing when there are none.
Status WriteRunsAfterTable(const Globals& globals) {
  const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
  const std::vector<store::RunRecord> runs = TRY(store::ReadRuns(*store));
  if (runs.empty()) return Ok();
  *globals.out << "\nRuns of \"vantrel run\" (report --run ID shows one):\n";
  report::WriteRunList(*globals.out, runs);
  globals.out->flush();
  if (!*globals.out) return Fail(report::WriteError());
  return Ok();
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
                  "(ID from --runs, or last)")
      ->each([runs](const std::string& id) { runs->run = id; })
      ->option_text("ID")
      ->excludes(list);
  AddDbFlag(*cmd, globals);
  IgnoreExtraArgs(*cmd);
  return {cmd, [&globals, flags, runs]() -> Status {
            if (runs->runs || runs->run) return WriteRunReport(globals, *flags, *runs);
            const store::Window window =
                TRY(ReportWindow(*flags, std::chrono::system_clock::now()));
            TRY(WriteReport(globals, flags->format, flags->out, flags->group_domains, flags->open,
                            window));
            // The table on the terminal ends with the stored runs, when there are any.
            if (flags->format != "table" || !flags->out.empty() || flags->open) return Ok();
            return WriteRunsAfterTable(globals);
          }};
}

Command NewExportCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("export", "Export the inventory as JSON/CSV/Markdown/HTML");
  auto flags = std::make_shared<ReportFlags>();
  AddReportFlags(*cmd, *flags, "json");
  AddDbFlag(*cmd, globals);
  IgnoreExtraArgs(*cmd);
  return {cmd, [&globals, flags]() -> Status {
            const store::Window window =
                TRY(ReportWindow(*flags, std::chrono::system_clock::now()));
            return WriteReport(globals, flags->format, flags->out, flags->group_domains,
                               flags->open, window);
          }};
}

Command NewOpenCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "open", "Render a searchable HTML report of the inventory and open it in your browser");
  auto flags = std::make_shared<ReportFlags>();
  cmd->add_flag("--group-domains", flags->group_domains,
                "collapse destinations to their registrable domain (eTLD+1)");
  AddWindowFlags(*cmd, *flags);
  AddDbFlag(*cmd, globals);
  IgnoreExtraArgs(*cmd);
  return {cmd, [&globals, flags]() -> Status {
            const store::Window window =
                TRY(ReportWindow(*flags, std::chrono::system_clock::now()));
            return WriteReport(globals, "html", "", flags->group_domains, true, window);
          }};
}

}  // namespace vantrel::cli
