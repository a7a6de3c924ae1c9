/*
 * Checks the view as plain data, with no terminal: keys go in byte by byte, and the resulting
 * state or text is compared with literals. Row builds the input for the drawing tests, and Lines
 * strips a frame down to comparable lines while leaving its styles in. Where a test depends on an
 * exact cursor or clearing sequence, it searches the raw frame instead.
 */
#include "cli/top_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/when.h"

namespace vantrel::cli {
namespace {

using collector::AppRate;
using collector::RateOrder;

TEST(TopViewTest, RatesAreShownInTheTablesUnits) {
  // Units step by 1024: 5e6 / 1048576 is 4.77, shown as 4.8M, and 12345 / 1024 is 12.06, shown as
  // 12K. A negative rate is shown as zero.
  const std::pair<double, std::string> cases[] = {
      {0, "0/s"},          {-3, "0/s"},          {950.4, "950/s"},   {12345, "12K/s"},
      {5e6, "4.8M/s"},     {1.25e9, "1.2G/s"},
  };
  for (const auto& [rate, want] : cases) EXPECT_EQ(FormatRate(rate), want) << rate;
}

// Typed keys, from a fresh view sorted by rate: the order, filter and last answer after them.
TEST(TopViewTest, KeysSortFilterAndQuit) {
  struct Case {
    std::string typed;
    RateOrder order;
    std::string filter;
    TopView::Key last;
  };
  // `filter` is what Filter() returns, so an unfinished draft counts. In the case with c3 a9, one
  // Backspace must remove both bytes of the letter. "\x1b" and "c" are separate literals because c
  // is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"c", RateOrder::kConnections, "", TopView::Key::kChanged},
      {"cnr", RateOrder::kRate, "", TopView::Key::kChanged},
      {"n", RateOrder::kName, "", TopView::Key::kChanged},
      {"x", RateOrder::kRate, "", TopView::Key::kNone},
      {"q", RateOrder::kRate, "", TopView::Key::kQuit},
      {"/fire\r", RateOrder::kRate, "fire", TopView::Key::kChanged},
      {"/fire", RateOrder::kRate, "fire", TopView::Key::kChanged},  // the draft shows already
      {"/fire\rc", RateOrder::kConnections, "fire", TopView::Key::kChanged},
      {"/quiet\r", RateOrder::kRate, "quiet", TopView::Key::kChanged},  // q is text there
      {"/fire\x1b", RateOrder::kRate, "", TopView::Key::kChanged},
      {"/fire\r/x\x1b", RateOrder::kRate, "", TopView::Key::kChanged},
      {"/fire\r\x1b", RateOrder::kRate, "", TopView::Key::kChanged},
      {"/fox\x7f\x7f\r", RateOrder::kRate, "f", TopView::Key::kChanged},
      {"/caf\xc3\xa9\x7f\r", RateOrder::kRate, "caf", TopView::Key::kChanged},
      {"/\x7f\x7f\r", RateOrder::kRate, "", TopView::Key::kChanged},
      {"/a\x01\r", RateOrder::kRate, "a", TopView::Key::kChanged},
      // Arrow keys and other sequences are no keys of their own: no 'A' sorts, no 'q' hides.
      {"\x1b[A", RateOrder::kRate, "", TopView::Key::kNone},
      {"\x1b[5~n", RateOrder::kName, "", TopView::Key::kChanged},
      {"\x1bOc", RateOrder::kRate, "", TopView::Key::kNone},
      {"\x1b" "c", RateOrder::kConnections, "", TopView::Key::kChanged},
      {"\x1b[Aq", RateOrder::kRate, "", TopView::Key::kQuit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new view for each case, so that no order, filter or pending escape carries over to the
    // next.
    TopView view;
    TopView::Key last = TopView::Key::kNone;
    // Only the answer to the final key is kept: "/a\x01\r" ends in kChanged although the control
    // byte before Enter gave kNone.
    for (char k : c.typed) last = view.Press(k);
    EXPECT_EQ(view.Order(), c.order);
    EXPECT_EQ(view.Filter(), c.filter);
    EXPECT_EQ(last, c.last);
  }
}

AppRate Row(std::string app, double out, double in, std::uint32_t connections,
            std::string busiest, bool flash = false) {
  AppRate r;
  r.app = std::move(app);
  r.out_per_second = out;
  r.in_per_second = in;
  r.connections = connections;
  r.busiest = std::move(busiest);
  r.flash = flash;
  return r;
}

// The lines of a frame, without the cursor and clearing sequences around them.
std::vector<std::string> Lines(std::string frame) {
  // Bold, reverse and reset are not dropped, so the expected lines can show which lines are styled
  // and where the style ends.
  for (const std::string_view drop : {"\x1b[H", "\x1b[K", "\x1b[J"}) {
    for (std::size_t at; (at = frame.find(drop)) != std::string::npos;) frame.erase(at, drop.size());
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = frame.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(frame.substr(start, at - start));
  }
  // What follows the last line break is a line too, even when empty; the expected frame below ends
  // with such an entry.
  lines.push_back(frame.substr(start));
  return lines;
}

TEST(TopViewTest, AFrameIsTheRowsThatFitEachCutToTheWidth) {
  const std::vector<AppRate> rows = {
      Row("iperf3", 5e6, 1200, 2, "192.0.2.2"),
      Row("evil\x1b]0;owned\x07", 10, 0, 1, "x\x1b[2J.example", true),
      Row("a-very-long-application-name-indeed", 0, 0, 0, "quiet.example"),
      Row("cut-off", 0, 0, 0, "none"),
  };
  // Height 5 less the title and heads leaves three rows, so "cut-off" is not drawn, yet the title
  // still counts 4 applications. At width 70 the title keeps 69 code points and the ellipsis.
  const std::vector<std::string> lines = Lines(TopView().Frame(rows, 70, 5));
  const std::vector<std::string> want = {
      "vantrel top \u2014 4 applications \u00b7 sort: rate   [r]ate [c]onnections [n]a\u2026",
      "\x1b[1mAPPLICATION                   OUT       IN  CONNS  BUSIEST DESTINATION\x1b[0m",
      "iperf3                     4.8M/s   1.2K/s      2  192.0.2.2",
      "\x1b[7mevil\\x1b]0;owned\\a           10/s      0/s      1  x\\x1b[2J.example\x1b[0m",
      "a-very-long-application\u2026      0/s      0/s      0  quiet.example",
      "",
  };
  EXPECT_EQ(lines, want);
  for (const std::string& line : lines) {
    std::string text = line;
    // Styles take up no cells on the screen, so they are removed before the width is measured.
    for (const std::string_view drop : {"\x1b[1m", "\x1b[7m", "\x1b[0m"}) {
      for (std::size_t at; (at = text.find(drop)) != std::string::npos;) text.erase(at, drop.size());
    }
    EXPECT_LE(RuneCount(text), 70u) << line;
  }
}

// While a filter is typed it shows at the bottom line and filters already; the title names
// the order and the filter.
TEST(TopViewTest, TheFilterBeingTypedShowsAtTheBottom) {
  TopView view;
  // The `n` comes before `/` and sorts; `i` and `p` are filter text. With no Enter, the view is
  // still editing when the frame is drawn. The std::string keeps the literal's terminating zero
  // from being pressed as a key.
  for (char k : std::string("n/ip")) view.Press(k);
  const std::string frame = view.Frame({Row("iperf3", 1, 1, 1, "d")}, 100, 6);
  const std::vector<std::string> lines = Lines(frame);
  ASSERT_FALSE(lines.empty());
  // The title is compared only up to the key help, so rewording the help does not break this test.
  EXPECT_EQ(lines[0].substr(0, lines[0].find("   [")),
            "vantrel top \u2014 1 application \u00b7 sort: name \u00b7 filter: ip");
  // Searched in the raw frame, since Lines would drop the clearing sequence. Row 6 is the given
  // height, although the single application leaves lines free above it.
  EXPECT_NE(frame.find("\x1b[6;1H/ip\x1b[K"), std::string::npos) << frame;
}

TEST(TopViewTest, PlainLinesAreTabSeparatedWithExactRates) {
  const auto at = *ParseTimestamp("2027-01-03T01:02:03.000Z");
  EXPECT_EQ(PlainHead(), "time\tapplication\tout_bytes_per_s\tin_bytes_per_s\tconnections\tbusiest");
  // The rates come out as whole numbers, 5000123.4 as 5000123 and 99.5 as 100. The tab and the
  // newline inside names must appear as backslash escapes, or they would add a field or a line.
  EXPECT_EQ(PlainLines({Row("iperf3", 5000123.4, 99.5, 2, "192.0.2.2"),
                        Row("tab\tname", 0, 0, 0, "a\nb")},
                       at),
            (std::vector<std::string>{
                "2027-01-03T01:02:03.000Z\tiperf3\t5000123\t100\t2\t192.0.2.2",
                "2027-01-03T01:02:03.000Z\ttab\\tname\t0\t0\t0\ta\\nb",
            }));
}

}  // namespace
}  // namespace vantrel::cli
