// The one way to read the inventory back: a Query (which rows, in what order, which part of
// history, which page of them) answered with the read records of inventory.h and dashboard.h.
// The terminal table and the exports read whole applications (ReadApps, or an AppCursor one
// application at a time); the dashboard reads pages of destinations (ReadPage) and the
// application list (ReadAppSummaries). Rows read elsewhere as the same records (the fleet's)
// go through the same client-side rules: Keeps, SortDestinations, SortApps.
#ifndef VANTREL_STORE_QUERY_H_
#define VANTREL_STORE_QUERY_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/dashboard.h"
#include "store/inventory.h"
#include "store/page_cursor.h"
#include "store/store.h"

namespace vantrel::store {

// Which destinations a destination filter keeps.
struct DestinationMatch {
  enum class Kind {
    // `text` anywhere in the domain, registrable domain or address, ASCII case ignored; empty
    // text keeps every destination.
    kContains,
    // `text` is the whole domain, its registrable domain (ASCII case ignored), or the address.
    kTarget,
    // A domain below the name `text` (ASCII case ignored), not the name itself.
    kUnder,
    // An address inside the network `text`, ADDRESS/BITS (an IPv4 network holds the IPv4 form
    // of IPv6 addresses too).
    kNetwork,
    // An address of the autonomous system whose number is `text` (decimal), as the address's
    // owner was looked up when it was stored.
    kASN,
  };
  Kind kind = Kind::kContains;
  std::string text;
};

// The match of a domain pattern as a person writes one: a name (the name itself, or every
// name of the registrable domain it is), `*.NAME` (the names below NAME), an address, a
// network ADDRESS/BITS, or `as:NUMBER` (the addresses of that autonomous system; `AS` in any
// case). Errors (kInvalidArgument): `domain pattern "x" is ...` with what is wrong: empty, a
// `*` anywhere but at the front of `*.NAME`, a network that is not an address and a number of
// bits its family has, or `as:` without a number from 1 to 4294967295.
Result<DestinationMatch> ParseDomainPattern(std::string_view text);

// The rows a query keeps: those of the named applications (by id or by name, ASCII case
// ignored; both empty: every application) whose destinations pass `destination` (none: all).
struct Filter {
  std::vector<std::int64_t> app_ids;
  std::vector<std::string> app_names;
  std::optional<DestinationMatch> destination;
};

// The filter of `filter` with its application names and ids resolved to the ids of the stored
// applications they name, so that the statements read only those applications' rows: a name
// keeps the applications of that name (ASCII case ignored) and, when it is a decimal number,
// the one whose id it is too (`report curl 7`). Errors: kNotFound UnknownApp(word) for the
// first name or id that names no stored application; the database error unchanged.
Result<Filter> ResolveApps(Store& store, const Filter& filter);
// `no application "x" in the inventory`, kNotFound: the error of a word that names none.
Error UnknownApp(std::string_view word);
// Whether `word` names `app` as ResolveApps reads it: the name (ASCII case ignored) or, for a
// decimal word, the id.
bool NamesApp(std::string_view word, const AppRow& app);

// Where a page starts and how long it is. `limit` 0 is no limit (whole reads only). Without a
// cursor the page starts `offset` rows from the start (slower the deeper: every row before is
// read). `known_total`: the number of rows the query keeps, when the caller read it before at
// the same state of the database (ReadPage then does not count again). Whole reads (ReadApps)
// may also keep only the first `per_app` destinations of each application and the first `apps`
// applications (0: all).
struct Page {
  std::int64_t limit = 0;
  std::optional<PageCursor> cursor;
  std::int64_t offset = 0;
  std::optional<std::int64_t> known_total;
  std::int64_t per_app = 0;
  std::int64_t apps = 0;
};

struct Query {
  Filter filter;
  DestinationOrder order = DestinationOrder::kName;
  Window window;
  Page page;
  // ReadAppSummaries only: the first day (YYYY-MM-DD) of each application's activity series.
  std::string days_from;
};

// The query of the local report over `window`: the inventory's order, or the new
// destinations' (newest first sighting first) for Window::Kind::kNew.
Query InventoryQuery(const Window& window = {});

// The applications the query keeps with their processes and the destinations it keeps, read
// in one snapshot on a reader of its own (Store::AcquireReader; for a store held in memory
// that is the store's connection, so it must not be called while an Ingest of it is open).
// Without a window or filter every application comes back, with or without destinations;
// otherwise only those left with a destination. Applications are by name (ASCII case ignored,
// then id), except in the new destinations' order, where they come by their newest
// destination. `page.per_app` and `page.apps` cap the destinations of each application and the
// applications, then `page.limit` the destinations in all (the later ones, and applications
// left without any, are dropped); cursors and offsets are refused. Errors: kInvalidArgument for a
// query this read cannot answer; the database error unchanged.
Result<std::vector<AppRow>> ReadApps(Store& store, const Query& query);

// The answer of ReadApps without a window, destination filter or limit, one application at a
// time, from one snapshot taken on a reader of the cursor's own (Store::AcquireReader, so a
// slow reader holds up no one else): memory stays that of the largest application.
class AppCursor {
 public:
  // With `cache_kib` above 0 the cursor's reader keeps that many KiB of pages while the cursor
  // is open (an application's usage rows lie spread over the whole table, so a reader of the
  // whole inventory saves most page reads with a cache that holds the endpoints, the names
  // and a few applications' rows); it goes back to its own size after. Errors:
  // kInvalidArgument for a query with a window, destination filter or page; the database
  // error unchanged.
  static Result<std::unique_ptr<AppCursor>> Open(Store& store, const Query& query = {},
                                                 int cache_kib = 0);
  ~AppCursor();
  AppCursor(const AppCursor&) = delete;
  AppCursor& operator=(const AppCursor&) = delete;

  // The next application with its processes and destinations; nullopt after the last.
  Result<std::optional<AppRow>> Next();

 private:
  AppCursor() = default;
  std::optional<Conn> conn_;
  std::optional<std::int64_t> reader_cache_;  // the reader's own cache_size, to restore
  std::vector<AppRow> apps_;  // without processes and destinations
  std::size_t next_ = 0;
  std::unique_ptr<struct CursorStatements> stmts_;
};

// One page of the destinations the query keeps, read on a reader of its own
// (Store::AcquireReader) in one snapshot, through the index of its order so that a page costs
// its own rows however deep. The orders of one application's list need exactly one
// application id in the filter (the page then carries `found`, the processes and
// executables); DestinationOrder::kFirstSeen reads every application's (or those named by
// id), and is the order of Window::Kind::kNew. Errors: kInvalidArgument for a query no index
// answers (another application filter, a kSeen window, no limit); the database error
// unchanged.
Result<DestinationPage> ReadPage(Store& store, const Query& query);

// The statements ReadPage would run for the page of `query`, in order: for tests of their
// plans. Errors as for ReadPage's kInvalidArgument.
Result<std::vector<std::string>> PageSql(const Query& query);

// The statements ReadApps (and an AppCursor) run for `query`: the applications, their
// processes, then the destinations. For tests of their plans.
std::vector<std::string> ReadSql(const Query& query);

// The token of a cursor of `order`'s pages, and back: nullopt for any token that is not a
// cursor of that order (see DecodeCursor).
std::string CursorToken(DestinationOrder order, const PageCursor& cursor);
std::optional<PageCursor> ParseCursor(DestinationOrder order, std::string_view token);

// Every application the filter keeps, by name regardless of ASCII case (then id), with its
// totals, the destinations first seen at or after the window's start (Window::Kind::kNew;
// any other window counts none) and its activity from `days_from` on. The database error
// unchanged.
Result<std::vector<AppSummary>> ReadAppSummaries(Store& store, const Query& query);
// The statements ReadAppSummaries runs for `query`, in order: for tests of their plans.
std::vector<std::string> AppSummarySql(const Query& query);

// The client-side rules of a query, for rows read elsewhere as the same records.
// Whether the filter keeps the application (by its id and name), or the destination.
bool Keeps(const Filter& filter, const AppRow& app);
bool Keeps(const std::optional<DestinationMatch>& match, const Destination& dest);
// Sorts destinations into `order` as the store's statements do (among rows equal on the
// order's columns, the given order is kept). Any record with a Destination's fields of name,
// registrable domain, port, count, bytes and times sorts the same way (the export's).
void SortDestinations(std::vector<Destination>& dests, DestinationOrder order);
template <class Dest>
void SortByOrder(std::vector<Dest>& dests, DestinationOrder order);
// Puts applications read elsewhere into the order of `order` as ReadApps does, then keeps what
// `page` keeps (per_app, apps, limit): each application's destinations sorted by the order;
// the applications by name (their given order) for kName and kDomain, and otherwise by the
// same measure over their destinations, most first (bytes and observations summed, the latest
// last and first sighting), the given order kept among equals.
void ArrangeApps(std::vector<AppRow>& apps, DestinationOrder order, const Page& page);
// Applications by name regardless of ASCII case, then host, the given order kept among equals.
void SortApps(std::vector<AppRow>& apps);

namespace internal {
bool LessNoCase(std::string_view a, std::string_view b);
}  // namespace internal

template <class Dest>
void SortByOrder(std::vector<Dest>& dests, DestinationOrder order) {
  using internal::LessNoCase;
  const auto by_name = [](const Dest& a, const Dest& b) {
    if (a.domain.empty() != b.domain.empty()) return b.domain.empty();
    if (LessNoCase(a.domain, b.domain)) return true;
    if (LessNoCase(b.domain, a.domain)) return false;
    return a.port < b.port;
  };
  const auto less = [&](const Dest& a, const Dest& b) {
    switch (order) {
      case DestinationOrder::kName:
        return by_name(a, b);
      case DestinationOrder::kDomain: {
        const std::string_view x = a.registrable_domain, y = b.registrable_domain;
        if (x.empty() != y.empty()) return y.empty();
        if (LessNoCase(x, y)) return true;
        if (LessNoCase(y, x)) return false;
        return by_name(a, b);
      }
      case DestinationOrder::kBytes:
        return a.bytes_out + a.bytes_in > b.bytes_out + b.bytes_in;
      case DestinationOrder::kCount:
        return a.count > b.count;
      case DestinationOrder::kLastSeen:
        return a.last_seen > b.last_seen;
      case DestinationOrder::kFirstSeen:
        return a.first_seen > b.first_seen;
    }
    return false;
  };
  std::stable_sort(dests.begin(), dests.end(), less);
}

}  // namespace vantrel::store

#endif  // VANTREL_STORE_QUERY_H_
