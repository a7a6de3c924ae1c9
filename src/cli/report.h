// The commands that present the stored inventory: report, export and open share writeReport
// and its flags; serve and open hand addresses and files to the desktop with openBrowser.
#ifndef VANTREL_CLI_REPORT_H_
#define VANTREL_CLI_REPORT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "cli/command.h"

namespace vantrel::cli {

// The flag values of one report-like command.
struct ReportFlags {
  std::string format;
  std::string out;
  bool group_domains = false;
  bool open = false;
};

// Registers --format/-f (default `default_format`), --out/-o, --group-domains and --open on
// `cmd`, bound to `flags`, which must outlive the command.
void addReportFlags(CLI::App& cmd, ReportFlags& flags, std::string_view default_format);

// Reads the inventory and writes it in `format` (table, json, csv, md or markdown, html or
// htm) to `out_path`, or to standard output when it is empty. With `open`, an empty or "table"
// format becomes html, and html without a path goes to the temporary page (tempReportPath),
// which is opened in the browser after "wrote <path>" is printed. Fails with the database
// error, the file system's error, the writer's error, or
// `unknown format "x" (want table|json|csv|md|html)`; a browser that cannot be started is only
// a note on standard error.
Status writeReport(const Globals& globals, std::string format, std::string out_path, bool group_domains,
                   bool open);

// vantrel-report.html in $TMPDIR, or in /tmp when TMPDIR is empty or unset, joined as a path
// (no doubled slash).
std::string tempReportPath();

// Opens the temporary page at `path` for writing, truncated. The folder is shared with other
// users, so the last component is never followed as a symbolic link, and a file that is not a
// regular file of this user with a single link is refused rather than written through. The
// page is made readable by its owner only.
Result<UniqueFd> openTempPage(const std::string& path);

// Hands `target` (a path or URL) to the desktop's opener (`open` on macOS, `xdg-open`
// elsewhere) without waiting for it, with its input and output on /dev/null and in a session
// of its own, so it neither holds the terminal nor is left behind as a zombie. Fails only when
// the program cannot be started: `exec: "xdg-open": executable file not found in $PATH`.
Status openBrowser(const std::string& target);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_REPORT_H_
