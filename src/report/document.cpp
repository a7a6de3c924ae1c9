/*
 * Picks the writer for a document form and drives it over a list of applications. NewDocument
 * hands each writer the options its form takes, and WriteEach calls Add for each application and
 * then Finish once.
 */
#include "report/document.h"

#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/html.h"
#include "report/table.h"

namespace vantrel::report {

std::unique_ptr<Document> NewDocument(std::ostream& out, DocumentForm form,
                                      const DocumentOptions& options) {
  switch (form) {
    case DocumentForm::kTable:
      return NewTableDocument(out, options.window, options.table);
    case DocumentForm::kJSON:
      return NewJSONDocument(out, options.window, json::Layout::kIndented);
    case DocumentForm::kCompactJSON:
      return NewJSONDocument(out, options.window, json::Layout::kCompact);
    case DocumentForm::kCSV:
      return NewCSVDocument(out, options.window, options.hosts, options.facts, options.owners);
    case DocumentForm::kMarkdown:
      return NewMarkdownDocument(out, options.window);
    case DocumentForm::kHTML:
      return NewHTMLDocument(out, options.generated_at, options.window, options.charts);
  }
  // Reached just when form holds a value outside the enumerators, as each of them returns above.
  return nullptr;
}

Status WriteEach(Document& doc, const std::vector<ExportApp>& apps) {
  // An error returns before Finish, so the document stays without its ending.
  for (const ExportApp& app : apps) TRY(doc.Add(app));
  return doc.Finish();
}

}  // namespace vantrel::report
