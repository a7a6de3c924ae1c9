// What `vantrel top` shows and how its keys change it: the sort order, the name filter (typed
// after `/`), and the screen drawn from the model's rows (collector/live_rates.h); also the
// plain lines written when the output is not a terminal. No I/O here: the command feeds it keys
// and writes what it draws.
#ifndef VANTREL_CLI_TOP_VIEW_H_
#define VANTREL_CLI_TOP_VIEW_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "collector/live_rates.h"

namespace vantrel::cli {

// A rate for a person, in the inventory table's units (report::HumanBytes) per second:
// "0/s", "950/s", "12K/s", "4.8M/s".
std::string FormatRate(double bytes_per_second);

class TopView {
 public:
  enum class Key {
    kNone,     // nothing to do
    kChanged,  // the view changed: draw again
    kQuit,
  };

  explicit TopView(collector::RateOrder order = collector::RateOrder::kRate,
                   std::string filter = {})
      : order_(order), filter_(std::move(filter)) {}

  // One byte typed. Keys: r, c, n sort by rate, connections, name; / begins a filter (typed
  // text, Backspace, Enter keeps it); Escape drops the filter, typed or kept; q quits (in a
  // filter being typed, q is text). An escape sequence (an arrow key) is otherwise ignored: its
  // bytes after the Escape are taken as part of it up to its final letter.
  Key Press(char byte);

  collector::RateOrder Order() const { return order_; }
  // The filter in effect: while one is being typed, the text so far.
  const std::string& Filter() const { return editing_ ? draft_ : filter_; }

  // The whole screen for `width` x `height` cells: a title line, the column heads, one line
  // per row as far as they fit, a highlighted line for a row whose application has just
  // reached a new destination, and at the bottom the filter being typed. Every line is cut to
  // `width` code points; outside text is escaped. Begins by moving the cursor home and ends by
  // clearing what is below, so that it redraws in place.
  std::string Frame(const std::vector<collector::AppRate>& rows, int width, int height) const;

 private:
  collector::RateOrder order_;
  std::string filter_;
  std::string draft_;
  bool editing_ = false;
  // Within an escape sequence: 1 after its Escape, 2 inside its brackets.
  int escape_ = 0;
};

// The plain output's head line, and one line per row of a snapshot taken at `at` (UTC), tab
// separated: time, application, bytes per second out and in, open connections, busiest
// destination (outside text escaped, a tab in it shown as \t).
std::string PlainHead();
std::vector<std::string> PlainLines(const std::vector<collector::AppRate>& rows,
                                    std::chrono::system_clock::time_point at);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_TOP_VIEW_H_
