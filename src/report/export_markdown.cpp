#include "report/export_markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

namespace vantrel::report {
namespace {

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

// The names joined with ", ", each in the given form.
template <class Form>
std::string JoinAs(const std::vector<std::string>& names, Form form) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += form(names[i]);
  }
  return joined;
}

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

class MarkdownDocument : public Document {
 public:
  MarkdownDocument(std::ostream& out, const store::Window& window) : w_(out), window_(window) {}

  Status Add(const ExportApp& app) override {
    Start();
    // New destinations show when they were first seen.
    const bool first = window_.kind == store::Window::Kind::kNew;
    if (app.bundle_id.empty()) {
      w_.Printf("\n## {}\n\n", MarkdownText(app.name));
    } else {
      w_.Printf("\n## {} ({})\n\n", MarkdownText(app.name), MarkdownCode(app.bundle_id));
    }
    if (!app.host.empty()) w_.Printf("- **host:** {}\n", MarkdownText(app.host));
    w_.Printf("- **platform:** {}\n", MarkdownText(app.platform));
    if (!app.processes.empty()) {
      w_.Printf("- **processes:** {}\n", JoinAs(app.processes, MarkdownText));
    }
    if (!app.executables.empty()) {
      w_.Printf("- **executables:** {}\n", JoinAs(app.executables, MarkdownText));
    }
    if (!app.destinations || app.destinations->empty()) {
      w_.Printf("\n_No destinations recorded._\n");
      return w_.Result();
    }
    w_.Printf("\n| Domain | IP | Port | Proto | L7 | Confidence | Count | {} |\n",
              first ? "First seen" : "Last seen");
    w_.Printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& d : *app.destinations) {
      w_.Printf("| {} | {} | {} | {} | {} | {} | {} | {} |\n",
                d.domain.empty() ? std::string("_(ip-only)_") : MarkdownText(d.domain),
                MarkdownText(d.ip), d.port, MarkdownText(d.protocol),
                d.l7.empty() ? std::string("—") : MarkdownText(d.l7),
                MarkdownText(d.attribution) + (d.ech ? " (ECH)" : ""), d.count,
                MarkdownText(first ? d.first_seen : d.last_seen));
    }
    return w_.Result();
  }

  Status Finish() override {
    Start();
    return w_.Result();
  }

 private:
  // The title and the window's line, once.
  void Start() {
    if (started_) return;
    started_ = true;
    w_.Printf("# vantrel — application network inventory\n");
    if (window_.kind != store::Window::Kind::kAll) {
      std::string text = WindowText(window_);
      text.front() = 'D';
      w_.Printf("\n_{}_\n", MarkdownText(text));
    }
  }

  ErrWriter w_;
  store::Window window_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Document> NewMarkdownDocument(std::ostream& out, const store::Window& window) {
  return std::make_unique<MarkdownDocument>(out, window);
}

Status WriteWindowMarkdown(std::ostream& out, const std::vector<ExportApp>& apps,
                           const store::Window& window) {
  MarkdownDocument doc(out, window);
  return WriteEach(doc, apps);
}

Status WriteMarkdown(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowMarkdown(out, apps, {});
}


}  // namespace vantrel::report
