#include "report/export_markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "report/identity_text.h"

namespace vantrel::report {
namespace {

}  // namespace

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

namespace {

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

// The document's title, and the window's line under it.
void WriteTitle(ErrWriter& w, const store::Window& window) {
  w.Printf("# vantrel — application network inventory\n");
  if (window.kind != store::Window::Kind::kAll) {
    std::string text = WindowText(window);
    text.front() = 'D';
    w.Printf("\n_{}_\n", MarkdownText(text));
  }
}

// Writes one application's section, its heading of `level` ("##"). New destinations
// (`first`) show when they were first seen.
void WriteApp(ErrWriter& w, const ExportApp& app, bool first, std::string_view level) {
  if (app.bundle_id.empty()) {
    w.Printf("\n{} {}\n\n", level, MarkdownText(app.name));
  } else {
    w.Printf("\n{} {} ({})\n\n", level, MarkdownText(app.name), MarkdownCode(app.bundle_id));
  }
  if (!app.host.empty()) w.Printf("- **host:** {}\n", MarkdownText(app.host));
  w.Printf("- **platform:** {}\n", MarkdownText(app.platform));
  if (!app.processes.empty()) {
    w.Printf("- **processes:** {}\n", JoinAs(app.processes, MarkdownText));
  }
  if (!app.executables.empty()) {
    w.Printf("- **executables:** {}\n", JoinAs(app.executables, MarkdownText));
  }
  if (!app.units.empty()) {
    w.Printf("- **{}:** {}\n", UnitsLabel(app.units), JoinAs(app.units, MarkdownText));
  }
  if (!app.container.empty()) {
    w.Printf("- **container:** {}\n", MarkdownText(ContainerText(app.container)));
  }
  if (const std::string hint =
          PackageHint(app.name, app.executables, app.package, app.package_checked);
      !hint.empty()) {
    w.Printf("- {}\n", MarkdownText(hint));
  }
  if (!app.destinations || app.destinations->empty()) {
    w.Printf("\n_No destinations recorded._\n");
    return;
  }
  w.Printf("\n| Domain | IP | Port | Proto | L7 | Confidence | Count | {} |\n",
           first ? "First seen" : "Last seen");
  w.Printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& d : *app.destinations) {
    w.Printf("| {} | {} | {} | {} | {} | {} | {} | {} |\n",
             d.domain.empty() ? std::string("_(ip-only)_") : MarkdownText(d.domain),
             MarkdownText(d.ip), d.port, MarkdownText(d.protocol),
             d.l7.empty() ? std::string("—") : MarkdownText(d.l7),
             MarkdownText(d.attribution) + (d.ech ? " (ECH)" : ""), d.count,
             MarkdownText(first ? d.first_seen : d.last_seen));
  }
}

class MarkdownDocument : public Document {
 public:
  MarkdownDocument(std::ostream& out, const store::Window& window) : w_(out), window_(window) {}

  Status Add(const ExportApp& app) override {
    Start();
    WriteApp(w_, app, window_.kind == store::Window::Kind::kNew, "##");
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
    WriteTitle(w_, window_);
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

Status WriteGroupedMarkdown(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                            const store::Window& window) {
  ErrWriter w(out);
  WriteTitle(w, window);
  for (const AppGroup& group : groups) {
    const std::size_t n = group.apps.size();
    w.Printf("\n## {} — {} application{}\n", MarkdownText(GroupLabel(by, group)), n,
             n == 1 ? "" : "s");
    for (const ExportApp& app : group.apps) {
      WriteApp(w, app, window.kind == store::Window::Kind::kNew, "###");
    }
  }
  return w.Result();
}

Status WriteMarkdown(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowMarkdown(out, apps, {});
}


}  // namespace vantrel::report
