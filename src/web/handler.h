// The dashboard's routes: a JSON API with the row counts, the inventory and the screen-sized
// reads of the page (the application list, one application's destinations, a destination
// search, what is new), three downloads (JSON, CSV, Markdown) and the page itself. Data answers
// are read from the store, and a whole answer is kept until the database changes.
#ifndef VANTREL_WEB_HANDLER_H_
#define VANTREL_WEB_HANDLER_H_

#include <string>
#include <string_view>

#include "store/store.h"
#include "web/http_server.h"

namespace vantrel::web {

// The router over `store`, which must outlive it. Paths match exactly and the method is never
// looked at. The data routes (/api/..., /export...) answer with Cache-Control: no-store and an
// ETag of the database's state (a matching If-None-Match gets 304), gzip-compressed for a
// client that accepts it; a bad parameter gets 400 with a one-line reason. The
// page carries its Content-Security-Policy (its own inline code only, no other origin):
//   /api/stats       the row counts as a compact JSON object ({"Apps":0,...}) and a newline
//   /api/inventory   the export list as compact JSON and a newline
//   /api/apps        the application list with totals and the last 30 days' activity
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

// Wraps the whole dashboard (put it outermost). A request with more than one Host header gets
// 400: the Host check would read the first while a proxy or the browser may go by another.
// Every answer gets X-Content-Type-Options: nosniff, and a Content-Security-Policy that lets
// nothing run or load ("default-src 'none'; frame-ancestors 'none'") unless it carries its own.
HandlerFunc Harden(HandlerFunc next);

// Guards `next` against DNS rebinding. When the host of `listen_addr` is a loopback address
// (or "localhost"), a web page on any other site can reach the listener through a name that
// resolves to 127.0.0.1, and the browser would let it read the answers. So only requests whose
// Host header names a loopback host (localhost, 127.0.0.1, [::1], or the listen host, with or
// without a port) are passed on; the rest get 403 and no data. On any other listen address
// the user chose to expose the dashboard, and `next` is returned as it is.
HandlerFunc RequireLoopbackHost(std::string_view listen_addr, HandlerFunc next);

// True when `host` (without brackets or port) is "localhost" or a loopback IP address.
bool IsLoopbackHost(std::string_view host);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HANDLER_H_
