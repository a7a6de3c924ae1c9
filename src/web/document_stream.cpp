#include "web/document_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "report/document.h"
#include "report/export.h"
#include "store/endpoint_owner.h"
#include "store/query.h"

namespace vantrel::web {
namespace {

report::DocumentForm FormOf(DocKind kind) {
  switch (kind) {
    case DocKind::kCompactJSON:
      return report::DocumentForm::kCompactJSON;
    case DocKind::kPrettyJSON:
      return report::DocumentForm::kJSON;
    case DocKind::kCSV:
      return report::DocumentForm::kCSV;
    case DocKind::kMarkdown:
      break;
  }
  return report::DocumentForm::kMarkdown;
}

// A document written while it is sent, from a cursor over the inventory: memory holds one
// application at a time. A database error after the first bytes breaks the connection off,
// so a partial document is never taken for a whole one.
struct DocStream {
  std::unique_ptr<store::AppCursor> cursor;
  bool group = false;
  std::ostringstream text;  // what the document wrote and was not sent yet
  std::unique_ptr<report::Document> doc;
  std::string pending;
  std::size_t at = 0;
  bool ended = false;

  std::ptrdiff_t Read(char* buf, std::size_t max) {
    while (at == pending.size()) {
      if (ended) return 0;
      auto row = cursor->Next();
      if (!row) return -1;
      if (!*row) {
        if (!doc->Finish()) return -1;
        ended = true;
        cursor.reset();
      } else if (!doc->Add(report::ToExportApp(**row, group))) {
        return -1;
      }
      pending = std::move(text).str();
      text.str({});
      at = 0;
    }
    const std::size_t n = std::min(max, pending.size() - at);
    std::memcpy(buf, pending.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

}  // namespace

Result<Response> StreamDocument(store::Store& store, DocKind kind, bool group) {
  auto state = std::make_shared<DocStream>();
  // The CSV's owner columns, when some address has a known owner; asked before the cursor
  // holds its connection.
  const bool owners = kind == DocKind::kCSV && TRY(store::AnyEndpointOwner(store));
  state->cursor = TRY(store::AppCursor::Open(store));
  state->group = group;
  report::DocumentOptions options;
  options.owners = owners;
  state->doc = report::NewDocument(state->text, FormOf(kind), options);
  Response r;
  r.stream = [state](char* buf, std::size_t max) { return state->Read(buf, max); };
  return r;
}

}  // namespace vantrel::web
