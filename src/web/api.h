// The JSON answers of the dashboard's API, each made from one screen-sized read of the store
// (store/dashboard.h) for the time given. Destinations are the export's objects
// (report::DestinationJson) with the dashboard's "new" mark. A bad parameter gets 400 with a
// one-line reason, a database error 500 with its message.
#ifndef VANTREL_WEB_API_H_
#define VANTREL_WEB_API_H_

#include "store/store.h"
#include "web/conditional.h"
#include "web/http_server.h"

namespace vantrel::web {

// /api/stats: the row counts as a compact JSON object ({"Apps":0,...}) and a newline.
Response Stats(store::Store& store);

// /api/apps: every application with its totals, its count of new destinations and its days of
// activity from `time.first_day` on; "new_since" and "first_day" say the windows, and
// "incomplete", present only when capture lost something in those days, says so in one line.
Response Apps(store::Store& store, const AnswerTime& time);

// /api/app: one application's destinations (id, q, sort, limit, and cursor or offset), its
// processes and executables; 404 for an id that names none.
Response AppDestinations(store::Store& store, const Request& req, const AnswerTime& time);

// /api/new: the destinations first seen since `since` (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ;
// by default the new window's start), newest first (limit, cursor or offset). The count of the
// list is kept in `ctx` for the later pages at the same state.
Response NewDestinations(DataContext& ctx, const Request& req, const AnswerTime& time);

// /api/search: the applications that talk to a domain, registrable domain or address (q).
Response Search(store::Store& store, const Request& req, const AnswerTime& time);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_API_H_
