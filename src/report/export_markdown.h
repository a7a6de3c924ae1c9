// The Markdown form of the export model.
#ifndef VANTREL_REPORT_EXPORT_MARKDOWN_H_
#define VANTREL_REPORT_EXPORT_MARKDOWN_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report {

// Visible text (VisibleText) with every character that means something to Markdown or to the
// HTML inside it backslash-escaped, so it renders as itself.
std::string MarkdownText(std::string_view s);

// A Markdown document: a title, a section per application, a table of its destinations. Text is
// made visible as in the CSV and its Markdown characters are backslash-escaped, so a value
// renders as itself and never as markup, HTML, an image or a broken table. A report of a
// window says so under the title (WindowText); one of new destinations shows their first
// sighting where the others show the last.
// Written one application at a time by NewMarkdownDocument.
std::unique_ptr<Document> NewMarkdownDocument(std::ostream& out, const store::Window& window);
Status WriteMarkdown(std::ostream& out, const std::vector<ExportApp>& apps);
// The same for a report of `window`.
Status WriteWindowMarkdown(std::ostream& out, const std::vector<ExportApp>& apps,
                           const store::Window& window);

// `report --by unit|container` as Markdown: the title, then a section per group ("## unit
// nginx.service — 2 applications") holding its applications' sections one level down.
Status WriteGroupedMarkdown(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                            const store::Window& window = {});

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_EXPORT_MARKDOWN_H_
