// The layout of the terminal table for where a command's results go: a person at a terminal
// gets relative times and lines that fit the terminal; a file or a pipe gets exact UTC times
// and whole lines, which a program or a later reader can rely on.
#ifndef VANTREL_CLI_TABLE_LAYOUT_H_
#define VANTREL_CLI_TABLE_LAYOUT_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "cli/command.h"
#include "report/table_options.h"

namespace vantrel::cli {

// The width of the terminal on standard output: $COLUMNS when it is a number above 0, else
// the terminal's own (TIOCGWINSZ), else 80.
std::size_t TerminalWidth();

// The width $COLUMNS names: a whole number above 0 and below 10000, else nullopt.
std::optional<std::size_t> ColumnsWidth(std::string_view columns);

// The table options for results written to standard output (`to_terminal`: it is a terminal
// and no file was asked for): there relative times against the clock unless `utc`, and the
// terminal's width; elsewhere exact UTC times and no width. No overview is set.
report::TableOptions TableLayout(bool to_terminal, bool utc);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_TABLE_LAYOUT_H_
