// Text in the Markdown documents: escaped so that it renders as itself, and a writer that
// keeps the first write error.
#ifndef VANTREL_REPORT_MARKDOWN_TEXT_H_
#define VANTREL_REPORT_MARKDOWN_TEXT_H_

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "report/export.h"

namespace vantrel::report {

// Visible text (VisibleText) with every character that means something to Markdown or to the
// HTML inside it backslash-escaped: no markup, link, image, HTML or table cell break.
std::string MarkdownText(std::string_view s);

// Visible text as a Markdown code span, fenced by one backtick more than its longest run of
// backticks and padded where it starts or ends with one, as CommonMark requires.
std::string MarkdownCode(std::string_view s);

// Formats straight to the stream, keeping the first write error; once it holds one, every
// later printf does nothing.
class ErrWriter {
 public:
  explicit ErrWriter(std::ostream& out) : out_(out) {}

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (err_) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = WriteError();
  }

  Status Result() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  std::ostream& out_;
  std::optional<Error> err_;
};

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_MARKDOWN_TEXT_H_
