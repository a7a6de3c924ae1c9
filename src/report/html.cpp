#include "report/html.h"

#include <ostream>

#include "base/json.h"
#include "embedded/report_page.h"
#include "report/export_json.h"

namespace vantrel::report {
namespace {

constexpr std::string_view kGeneratedAt = "__GENERATED_AT__";
constexpr std::string_view kDataJSON = "__DATA_JSON__";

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

// The page of the data `list` (ToJSON's form).
Result<std::string> RenderData(const json::Value& list, std::string_view generated_at,
                               const store::Window& window) {
  const std::string data = TRY(json::Serialize(list, json::Layout::kCompact));
  std::string header(generated_at);
  if (window.kind != store::Window::Kind::kAll) header += " \u00b7 " + WindowText(window);
  // The data goes in last, so nothing inside it is ever taken for a placeholder. It holds no
  // raw "<", so no value can close the script element or open a comment.
  const std::string page = ReplaceAll(HtmlTemplate(), kGeneratedAt, EscapeHtml(header));
  return ReplaceAll(page, kDataJSON, data);
}

Status WritePage(std::ostream& out, std::string_view page) {
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (!out) return Fail(WriteError());
  return Ok();
}

}  // namespace

std::string_view HtmlTemplate() { return embedded::ReportPage(); }

Result<std::string> RenderHTML(const std::vector<ExportApp>& apps, std::string_view generated_at,
                               const store::Window& window) {
  return RenderData(ToJSON(apps, window), generated_at, window);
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
  return WritePage(out, TRY(RenderHTML(apps, generated_at, window)));
}

Status WriteGroupedHTML(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                        std::string_view generated_at, const store::Window& window) {
  return WritePage(out, TRY(RenderGroupedHTML(by, groups, generated_at, window)));
}

}  // namespace vantrel::report
