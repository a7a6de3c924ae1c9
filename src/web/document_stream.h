// The inventory as a document written while it is sent: the compact JSON of /api/inventory
// and the three downloads (indented JSON, CSV, Markdown), each exactly what the export
// writers make of the whole list, made from a cursor one application at a time.
#ifndef VANTREL_WEB_DOCUMENT_STREAM_H_
#define VANTREL_WEB_DOCUMENT_STREAM_H_

#include "base/error.h"
#include "store/store.h"
#include "web/http_server.h"

namespace vantrel::web {

// The documents the inventory routes write.
enum class DocKind { kCompactJSON, kPrettyJSON, kCSV, kMarkdown };

// A 200 answer whose body streams the document of `kind` over the inventory of `store`
// (grouped by registrable domain with `group`), holding one application in memory at a time;
// no headers are set. A database error after the first bytes breaks the connection off, so a
// partial document is never taken for a whole one. Errors: opening the cursor, unchanged.
Result<Response> StreamDocument(store::Store& store, DocKind kind, bool group);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_DOCUMENT_STREAM_H_
