#include "web/document_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "store/query.h"

namespace vantrel::web {
namespace {

// The text of one application within its document (`first` tells the first one).
Result<std::string> AppPiece(DocKind kind, report::ExportApp app, bool first) {
  std::vector<report::ExportApp> one;
  one.push_back(std::move(app));
  std::ostringstream text;
  switch (kind) {
    case DocKind::kCompactJSON: {
      // "[{...}]": the object alone.
      std::string list = TRY(json::Serialize(report::ToJSON(one), json::Layout::kCompact));
      return (first ? "[" : ",") + list.substr(1, list.size() - 2);
    }
    case DocKind::kPrettyJSON: {
      // "[\n  {...}\n]": the indented object alone.
      std::string list = TRY(json::Serialize(report::ToJSON(one), json::Layout::kIndented));
      return (first ? "[\n" : ",\n") + list.substr(2, list.size() - 4);
    }
    case DocKind::kCSV:
      TRY(report::WriteCSV(text, one));
      break;
    case DocKind::kMarkdown:
      TRY(report::WriteMarkdown(text, one));
      break;
  }
  // The CSV header and the Markdown title come once, at the start.
  std::string piece = std::move(text).str();
  return piece.substr(piece.find('\n') + 1);
}

// What comes before the first application, and after the last (`empty`: there was none).
Result<std::string> DocStart(DocKind kind) {
  std::ostringstream text;
  switch (kind) {
    case DocKind::kCompactJSON:
    case DocKind::kPrettyJSON:
      return std::string();
    case DocKind::kCSV:
      TRY(report::WriteCSV(text, {}));
      break;
    case DocKind::kMarkdown:
      TRY(report::WriteMarkdown(text, {}));
      break;
  }
  return std::move(text).str();
}

std::string DocEnd(DocKind kind, bool empty) {
  switch (kind) {
    case DocKind::kCompactJSON:
      return empty ? "[]\n" : "]\n";
    case DocKind::kPrettyJSON:
      return empty ? "[]\n" : "\n]\n";
    case DocKind::kCSV:
    case DocKind::kMarkdown:
      return {};
  }
  return {};
}

// A document written while it is sent, from a cursor over the inventory: memory holds one
// application at a time. A database error after the first bytes breaks the connection off,
// so a partial document is never taken for a whole one.
struct DocStream {
  std::unique_ptr<store::AppCursor> cursor;
  DocKind kind;
  bool group;
  std::string pending;
  std::size_t at = 0;
  bool first = true;
  bool ended = false;

  std::ptrdiff_t Read(char* buf, std::size_t max) {
    while (at == pending.size()) {
      if (ended) return 0;
      pending.clear();
      at = 0;
      auto row = cursor->Next();
      if (!row) return -1;
      if (!*row) {
        pending = DocEnd(kind, first);
        ended = true;
        cursor.reset();
        continue;
      }
      std::vector<store::AppRow> one;
      one.push_back(std::move(**row));
      auto piece = AppPiece(kind, std::move(report::ToExport(one, group).front()), first);
      if (!piece) return -1;
      pending = std::move(*piece);
      first = false;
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
  state->cursor = TRY(store::AppCursor::Open(store));
  state->kind = kind;
  state->group = group;
  state->pending = TRY(DocStart(kind));
  Response r;
  r.stream = [state](char* buf, std::size_t max) { return state->Read(buf, max); };
  return r;
}

}  // namespace vantrel::web
