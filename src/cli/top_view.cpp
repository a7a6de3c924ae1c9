/*
 * Turns key bytes into view state, and that state plus the rate rows into text for the caller to
 * write. Press runs a small state machine that carries escape sequences and a half-typed filter
 * from one byte to the next, so bytes must arrive in order. Frame reads the same state without
 * changing it; the caller is expected to have sorted and filtered the rows by Order and Filter
 * already. The plain lines use none of this state.
 */
#include "cli/top_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/when.h"
#include "report/table.h"

namespace vantrel::cli {
namespace {

using collector::AppRate;
using collector::RateOrder;

constexpr char kEscape = 0x1b;
constexpr std::string_view kHome = "\x1b[H";
// Erases from the cursor to the end of the line, so that a shorter line leaves no tail of the
// longer one drawn there before.
constexpr std::string_view kClearLine = "\x1b[K";
constexpr std::string_view kClearBelow = "\x1b[J";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kPlain = "\x1b[0m";

// Column widths, in code points, of all but the last (the destination takes what is left).
constexpr int kAppWidth = 24;
constexpr int kRateWidth = 9;
constexpr int kConnectionsWidth = 7;

// `s` cut to `width` code points, its last one an ellipsis when cut.
std::string Cut(std::string_view s, int width) {
  if (width <= 0) return {};
  if (RuneCount(s) <= static_cast<std::size_t>(width)) return std::string(s);
  std::string out;
  // Stops one short of `width` to leave room for the ellipsis: "abcd" cut to 3 gives "ab" and the
  // ellipsis, and a width of 1 gives the ellipsis alone. Whole code points are copied, so no UTF-8
  // sequence is split.
  for (int i = 0; i + 1 < width && !s.empty(); ++i) {
    const DecodedRune d = DecodeRune(s);
    out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out + "\u2026";
}

std::string PadLeft(std::string_view s, int width) {
  const int n = static_cast<int>(RuneCount(s));
  // Text longer than the column is kept whole and pushes later columns right; without the max, the
  // negative difference would become a huge unsigned count.
  return std::string(static_cast<std::size_t>(std::max(0, width - n)), ' ') + std::string(s);
}
std::string PadRight(std::string_view s, int width) {
  const int n = static_cast<int>(RuneCount(s));
  return std::string(s) + std::string(static_cast<std::size_t>(std::max(0, width - n)), ' ');
}

std::string_view OrderName(RateOrder order) {
  switch (order) {
    case RateOrder::kRate:
      return "rate";
    case RateOrder::kConnections:
      return "connections";
    case RateOrder::kName:
      return "name";
  }
  return "rate";
}

// One table line: the columns cut and padded, the whole cut to `width`.
std::string Line(std::string_view app, std::string_view out, std::string_view in,
                 std::string_view connections, std::string_view busiest, int width) {
  // The fixed part takes 24 + 9 + 9 + 7 + 2 = 51 code points, so at width 70 the destination has
  // 19 left.
  std::string line = PadRight(Cut(app, kAppWidth), kAppWidth) + PadLeft(out, kRateWidth) +
                     PadLeft(in, kRateWidth) + PadLeft(connections, kConnectionsWidth) + "  ";
  line += busiest;
  return Cut(line, width);
}

}  // namespace

std::string FormatRate(double bytes_per_second) {
  return report::HumanBytes(std::llround(std::max(0.0, bytes_per_second))) + "/s";
}

TopView::Key TopView::Press(char byte) {
  // A pending sequence is settled before anything else, or the `A` of an arrow key would be typed
  // into a filter. The state lives in the object because a sequence may be split between two
  // reads.
  if (escape_ == 1) {
    escape_ = byte == '[' || byte == 'O' ? 2 : 0;
    // Else a lone Escape came before this key, which counts as typed.
    if (escape_ == 2) return Key::kNone;
  } else if (escape_ == 2) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '~') escape_ = 0;
    return Key::kNone;
  }
  if (byte == kEscape) {
    // Escape drops the filter, the one being typed or the one kept (and so does an arrow key,
    // whose sequence begins with it).
    escape_ = 1;
    // With no filter to drop there is nothing to redraw, but `escape_` is already set, so the rest
    // of an arrow key is still swallowed.
    if (!editing_ && filter_.empty()) return Key::kNone;
    editing_ = false;
    draft_.clear();
    filter_.clear();
    return Key::kChanged;
  }
  if (editing_) {
    if (byte == '\r' || byte == '\n') {
      editing_ = false;
      // Enter on an empty draft stores an empty filter, which removes the one kept before.
      filter_ = draft_;
    } else if (byte == 0x7f || byte == '\b') {
      // Back over one whole character, not one byte of it.
      while (!draft_.empty()) {
        // UTF-8 continuation bytes have the form 10xxxxxx. For c3 a9, a9 is removed and the loop
        // goes on; c3 is removed and ends it.
        const bool continuation = (static_cast<unsigned char>(draft_.back()) & 0xC0) == 0x80;
        draft_.pop_back();
        if (!continuation) break;
      }
    } else if (static_cast<unsigned char>(byte) >= 0x20) {
      // Bytes from 0x80 up get here because the test above is unsigned; as a signed char they
      // would be negative and dropped, and no accented letter could be typed.
      draft_.push_back(byte);
    } else {
      return Key::kNone;
    }
    return Key::kChanged;
  }
  switch (byte) {
    case 'q':
    case 'Q':
      return Key::kQuit;
    case 'r':
      order_ = RateOrder::kRate;
      return Key::kChanged;
    case 'c':
      order_ = RateOrder::kConnections;
      return Key::kChanged;
    case 'n':
      order_ = RateOrder::kName;
      return Key::kChanged;
    case '/':
      editing_ = true;
      // The draft starts empty and Filter() returns it at once, so a kept filter stops applying as
      // soon as `/` is pressed.
      draft_.clear();
      return Key::kChanged;
    default:
      return Key::kNone;
  }
}

std::string TopView::Frame(const std::vector<AppRate>& rows, int width, int height) const {
  width = std::max(width, 1);
  // Title and heads take two lines and a typed filter one more, so 3 is the least height that
  // keeps the row count below from going negative.
  height = std::max(height, 3);
  std::string out(kHome);
  std::string title = fmt::format("vantrel top \u2014 {} application{} \u00b7 sort: {}",
                                  rows.size(), rows.size() == 1 ? "" : "s", OrderName(order_));
  if (!Filter().empty()) title += " \u00b7 filter: " + EscapeForTerminal(Filter());
  title += "   [r]ate [c]onnections [n]ame [/]filter [q]uit";
  out += Cut(title, width);
  out += kClearLine;
  out += "\r\n";
  out += kBold;
  out += Line("APPLICATION", "OUT", "IN", "CONNS", "BUSIEST DESTINATION", width);
  out += kPlain;
  out += kClearLine;
  // The bottom line is the filter's while one is typed.
  const int room = height - 2 - (editing_ ? 1 : 0);
  for (int i = 0; i < room && i < static_cast<int>(rows.size()); ++i) {
    const AppRate& r = rows[static_cast<std::size_t>(i)];
    out += "\r\n";
    // Styles are added outside Line, so their bytes neither count towards the width nor get cut
    // off before the reset.
    if (r.flash) out += kReverse;
    // Names are escaped before they are cut, so the width is measured on what is shown: an escape
    // byte counts as the four characters \x1b.
    out += Line(EscapeForTerminal(r.app), FormatRate(r.out_per_second),
                FormatRate(r.in_per_second), fmt::format("{}", r.connections),
                EscapeForTerminal(r.busiest), width);
    if (r.flash) out += kPlain;
    out += kClearLine;
  }
  if (editing_) {
    // Down to the last line, below whatever rows there are.
    out += kClearBelow;
    // Terminal rows count from 1, so `height` is the last line.
    out += fmt::format("\x1b[{};1H", height);
    out += Cut("/" + EscapeForTerminal(draft_), width);
    out += kClearLine;
  } else {
    out += "\r\n";
    out += kClearBelow;
  }
  return out;
}

std::string PlainHead() {
  return "time\tapplication\tout_bytes_per_s\tin_bytes_per_s\tconnections\tbusiest";
}

std::vector<std::string> PlainLines(const std::vector<AppRate>& rows,
                                    std::chrono::system_clock::time_point at) {
  std::vector<std::string> lines;
  // Formatted once, so every line of a block carries the same time and can be grouped by it.
  const std::string when = FormatTimestamp(at);
  for (const AppRate& r : rows) {
    // Rates are unscaled whole bytes, unlike the screen's; escaping turns a tab in a name into two
    // characters, which keeps each line at six fields.
    lines.push_back(fmt::format("{}\t{}\t{:.0f}\t{:.0f}\t{}\t{}", when, EscapeForTerminal(r.app),
                                r.out_per_second, r.in_per_second, r.connections,
                                EscapeForTerminal(r.busiest)));
  }
  return lines;
}

}  // namespace vantrel::cli
