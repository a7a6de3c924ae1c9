#include "report/html.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "embedded/report_page.h"
#include "report/export_json.h"

namespace vantrel::report {
namespace {

constexpr std::string_view kGeneratedAt = "__GENERATED_AT__";
constexpr std::string_view kDataJSON = "__DATA_JSON__";
constexpr std::string_view kChartJSON = "__CHART_JSON__";

// Copies `text` up to a match, then `to`, and drops the consumed part, so inserted text is never
// searched again. `from` must not be empty: it would match at 0 and nothing would be consumed.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + to.size());
  for (std::size_t pos; (pos = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, pos));
    out.append(to);
    text.remove_prefix(pos + from.size());
  }
  out.append(text);
  return out;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The template with its header filled in (the generation time and the window) and the charts'
// data, which stands after the inventory's placeholder: nothing inside it is ever taken for
// that placeholder, and like the data it holds no raw "<".
std::string PageWithHeader(std::string_view generated_at, const store::Window& window,
                           std::string_view charts = {}) {
  std::string header(generated_at);
  if (window.kind != store::Window::Kind::kAll) header += " \u00b7 " + WindowText(window);
  return ReplaceAll(ReplaceAll(HtmlTemplate(), kGeneratedAt, EscapeHtml(header)), kChartJSON,
                    charts.empty() ? std::string_view("{}") : charts);
}

// The page of the data `list` (ToJSON's form).
Result<std::string> RenderData(const json::Value& list, std::string_view generated_at,
                               const store::Window& window) {
  const std::string data = TRY(json::Serialize(list, json::Layout::kCompact));
  // The data goes in last, so nothing inside it is ever taken for a placeholder. It holds no
  // raw "<", so no value can close the script element or open a comment.
  return ReplaceAll(PageWithHeader(generated_at, window), kDataJSON, data);
}

Status WritePage(std::ostream& out, std::string_view page) {
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (!out) return Fail(WriteError());
  return Ok();
}

// The page: the template with the header filled in, up to the data; the data as the compact
// JSON list, one application at a time; the rest of the template. The template holds the data's
// placeholder once (its test says so), and the header goes in first, so nothing inside the data
// is ever taken for a placeholder. The data holds no raw "<", so no value can close the script
// element or open a comment.
class HTMLDocument : public Document {
 public:
  HTMLDocument(std::ostream& out, std::string_view generated_at, const store::Window& window,
               std::string_view charts = {})
      : out_(out),
        data_(NewJSONDocument(out, window, json::Layout::kCompact, false)),
        page_(PageWithHeader(generated_at, window, charts)) {}

  Status Add(const ExportApp& app) override {
    TRY(Start());
    return data_->Add(app);
  }

  Status Finish() override {
    TRY(Start());
    TRY(data_->Finish());
    const std::string_view page = page_;
    return Write(page.substr(std::min(page.size(), page.find(kDataJSON) + kDataJSON.size())));
  }

 private:
  Status Start() {
    if (started_) return Ok();
    started_ = true;
    const std::string_view page = page_;
    return Write(page.substr(0, page.find(kDataJSON)));
  }

  Status Write(std::string_view text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) return Fail(WriteError());
    return Ok();
  }

  std::ostream& out_;
  std::unique_ptr<Document> data_;
  std::string page_;  // the template with the header filled in
  bool started_ = false;
};

}  // namespace

std::string_view HtmlTemplate() { return embedded::ReportPage(); }

std::unique_ptr<Document> NewHTMLDocument(std::ostream& out, std::string_view generated_at,
                                          const store::Window& window, std::string_view charts) {
  return std::make_unique<HTMLDocument>(out, generated_at, window, charts);
}

Result<std::string> RenderHTML(const std::vector<ExportApp>& apps, std::string_view generated_at,
                               const store::Window& window) {
  std::ostringstream page;
  HTMLDocument doc(page, generated_at, window);
  TRY(WriteEach(doc, apps));
  return std::move(page).str();
}

Result<std::string> RenderGroupedHTML(GroupBy by, const std::vector<AppGroup>& groups,
                                      std::string_view generated_at, const store::Window& window) {
  json::Value list = json::Value::array();
  for (const AppGroup& group : groups) {
    const std::string label = GroupLabel(by, group);
    for (json::Value& app : ToJSON(group.apps, window)) {
      json::Append(app, "group", label);
      list.push_back(std::move(app));
    }
  }
  return RenderData(list, generated_at, window);
}

Status WriteHTML(std::ostream& out, const std::vector<ExportApp>& apps,
                 std::string_view generated_at, const store::Window& window) {
  // Whole, so that a serialisation error writes nothing.
  return WritePage(out, TRY(RenderHTML(apps, generated_at, window)));
}

Status WriteGroupedHTML(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                        std::string_view generated_at, const store::Window& window) {
  return WritePage(out, TRY(RenderGroupedHTML(by, groups, generated_at, window)));
}

}  // namespace vantrel::report
