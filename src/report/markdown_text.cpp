#include "report/markdown_text.h"

#include <algorithm>

namespace vantrel::report {

// Visible text with every character that means something to Markdown or to the HTML inside it
// backslash-escaped, so it renders as itself: no markup, link, image, HTML or table cell break.
std::string MarkdownText(std::string_view s) {
  // Only characters that mean something inside a line: the text never starts one, so list
  // markers and the dot of "1." need nothing.
  constexpr std::string_view kSpecial = "\\`*_[]()<>#!|~&$";
  const std::string text = VisibleText(s);
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Visible text as a Markdown code span, fenced by one backtick more than its longest run of
// backticks and padded where it starts or ends with one, as CommonMark requires.
std::string MarkdownCode(std::string_view s) {
  const std::string text = VisibleText(s);
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return fence + (pad ? " " : "") + text + (pad ? " " : "") + fence;
}

}  // namespace vantrel::report
