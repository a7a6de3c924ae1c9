/*
 * Picks the table options for a command's results. For a terminal, the first usable width wins:
 * the environment's, then the kernel's, then a default; other output keeps the default options, so
 * $COLUMNS has no effect on a file or a pipe.
 */
#include "cli/table_layout.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace vantrel::cli {
namespace {

constexpr std::size_t kDefaultWidth = 80;
constexpr std::size_t kMaxColumns = 10000;

}  // namespace

std::optional<std::size_t> ColumnsWidth(std::string_view columns) {
  std::size_t width = 0;
  const auto [end, ec] = std::from_chars(columns.data(), columns.data() + columns.size(), width);
  // An overflowing number sets `ec`; "80x" parses as 80 but stops before the end, so it is refused
  // too.
  if (ec != std::errc() || end != columns.data() + columns.size()) return std::nullopt;
  if (width == 0 || width >= kMaxColumns) return std::nullopt;
  return width;
}

std::size_t TerminalWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    if (const std::optional<std::size_t> width = ColumnsWidth(columns)) return *width;
  }
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

report::TableOptions TableLayout(bool to_terminal, bool utc) {
  report::TableOptions options;
  if (!to_terminal) return options;
  options.relative_times = !utc;
  options.width = TerminalWidth();
  return options;
}

}  // namespace vantrel::cli
