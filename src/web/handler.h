// The dashboard's routes: a JSON API with the row counts, the inventory and the screen-sized
// reads of the page (the application list, one application's destinations, a destination
// search, what is new), three downloads (JSON, CSV, Markdown) and the page itself. Data answers
// are read from the store (web/api.h, web/document_stream.h) and answered conditionally
// (web/conditional.h). The guards to put around it are in web/host_guard.h.
#ifndef VANTREL_WEB_HANDLER_H_
#define VANTREL_WEB_HANDLER_H_

#include <string>
#include <string_view>

#include "store/store.h"
#include "web/http_server.h"

namespace vantrel::web {

// The router over `store`, which must outlive it. Paths match exactly and the method is never
// looked at. The data routes (/api/..., /export...) answer with Cache-Control: no-store and an
// ETag of what they show: the database's state and, for the answers that depend on the time,
// the new window's edge and the activity's first day (a matching If-None-Match gets 304),
// gzip-compressed for a client that accepts it; a bad parameter gets 400 with a one-line
// reason. The page carries its Content-Security-Policy (its own inline code only, no other origin):
//   /api/stats       the row counts as a compact JSON object ({"Apps":0,...}) and a newline
//   /api/inventory   the export list as compact JSON and a newline
//   /api/apps        the application list with totals and the last 30 days' activity, and
//                    the machine chart ("chart": by the hour and by the day)
//   /api/activity    one application's traffic over time, or one of its destinations'
//                    (id, by=hour|day; ip, port, protocol and domain name a destination)
//   /api/app         one application's destinations (id, q, sort, limit, and cursor or
//                    offset), its processes and executables
//   /api/search      the applications that talk to a domain, registrable domain or address (q)
//   /api/new         the destinations first seen since a time (since, limit, cursor or offset)
// The paged answers carry the cursors of the next and previous pages ("next", "prev", when
// there are such) and of the last page ("last"), opaque tokens to pass back as `cursor`; a
// token that is not one of that list's in that order gets 400.
//   /export.json     the indented JSON document, as an attachment vantrel.json
//   /export.csv      the CSV document, as an attachment vantrel.csv
//   /export.md       the Markdown document, as an attachment vantrel.md
//   anything else    the embedded page: "/" is index.html, "/index.html" redirects to "./",
//                    every other path is 404 "404 page not found"
// The inventory routes group by registrable domain when the first `group` query value is
// exactly "1". A database error answers 500 with its message as plain text. Safe to call from
// many connection threads at once: each read runs on a reader of its own (Store::AcquireReader),
// so requests for different answers never wait for each other.
HandlerFunc Handler(store::Store& store);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HANDLER_H_
