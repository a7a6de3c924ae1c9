// The self-contained report page: a fixed template, held in the program, with the generation
// time and the inventory's JSON filled in. The page needs no network and no other file.
#ifndef VANTREL_REPORT_HTML_H_
#define VANTREL_REPORT_HTML_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"

namespace vantrel::report {

// Writes the page for `apps` with `generatedAt` (display text, e.g. "2024-05-01 11:30:00 CEST")
// in its header, in one write; the page of a window says which after it (WindowText) and
// its data carries the window fields (ToJSON). Fails with the serialisation error (nothing
// written) or the write error. Does not close the stream.
Status WriteHTML(std::ostream& out, const std::vector<ExportApp>& apps,
                 std::string_view generated_at, const store::Window& window = {});

// The page as WriteHTML writes it, written one application at a time: what precedes the data
// with the first application (or at Finish), the rest at Finish. `charts` is the charts' data
// (ReadPageCharts in report/chart_json.h, as compact JSON); empty for a page without charts.
std::unique_ptr<Document> NewHTMLDocument(std::ostream& out, std::string_view generated_at,
                                          const store::Window& window = {},
                                          std::string_view charts = {});

// The page as WriteHTML writes it.
Result<std::string> RenderHTML(const std::vector<ExportApp>& apps, std::string_view generated_at,
                               const store::Window& window = {});

// `report --by unit|container` as the page: every group's applications in turn, each carrying
// "group" (GroupLabel) in its data, which the page shows as a heading above each group.
Status WriteGroupedHTML(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                        std::string_view generated_at, const store::Window& window = {});
Result<std::string> RenderGroupedHTML(GroupBy by, const std::vector<AppGroup>& groups,
                                      std::string_view generated_at,
                                      const store::Window& window = {});

// `text` with & ' < > " written as HTML character references, for text and attribute values.
std::string EscapeHtml(std::string_view text);

// The template itself, with its three placeholders.
std::string_view HtmlTemplate();

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_HTML_H_
