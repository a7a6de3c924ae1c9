// A document of the inventory written one application at a time: every form the report and
// export commands write (terminal table, JSON, CSV, Markdown, the HTML page), so that memory
// holds one application however large the inventory. The whole-list writers of each form
// (WriteTable, WriteWindowJSON, ...) are a Document fed every application of the list, so both
// make the same bytes.
#ifndef VANTREL_REPORT_DOCUMENT_H_
#define VANTREL_REPORT_DOCUMENT_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/export.h"
#include "report/table_options.h"
#include "store/inventory.h"

namespace vantrel::report {

// One document on a stream it does not own or close, which must outlive it. What comes before
// the first application is written with it (or at Finish when there is none), so a document
// of no applications is still whole. Not safe for concurrent use; documents on different
// streams are independent.
class Document {
 public:
  virtual ~Document() = default;

  // Writes one application, its destinations in the order given. The first write error, then
  // again on every later call; the terminal table reports none (it leaves the stream failed).
  virtual Status Add(const ExportApp& app) = 0;

  // Writes what follows the last application. Call once, after the last Add; the document
  // takes no Add after it. Errors as for Add.
  virtual Status Finish() = 0;
};

// The forms of a document: the JSON ones end with a newline.
enum class DocumentForm { kTable, kJSON, kCompactJSON, kCSV, kMarkdown, kHTML };

// What a document needs to know before its first application.
struct DocumentOptions {
  // The part of the inventory shown, for the heading and the window fields.
  store::Window window;
  // CSV: a fleet's inventory, whose records end with a "host" column.
  bool hosts = false;
  // CSV: some application has a Linux fact (units, package, container), so the records carry
  // their seven columns.
  bool facts = false;
  // CSV: some destination has an owner (store::AnyEndpointOwner), so the records carry the
  // owner's three columns.
  bool owners = false;
  // HTML: the generation time shown in the page's header.
  std::string generated_at;
  // The terminal table: its overview line, times and width.
  TableOptions table;
  // HTML: the charts' data (ReadPageCharts in report/chart_json.h, serialised); empty for a
  // page without charts.
  std::string charts;
};

// A document of `form` on `out`.
std::unique_ptr<Document> NewDocument(std::ostream& out, DocumentForm form,
                                      const DocumentOptions& options);

// Feeds every application of `apps` to `doc` and finishes it; the first error.
Status WriteEach(Document& doc, const std::vector<ExportApp>& apps);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_DOCUMENT_H_
