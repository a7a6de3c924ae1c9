/*
 * Converts stored inventory rows into the export model the writers consume, and holds small text
 * helpers for them. ToExport passes each row to ToExportApp, which either turns its destinations
 * one for one through ToDest or merges them by key in GroupDestinations. The rvalue overloads do
 * the conversion and move texts out of their argument; the const ones copy it first and forward to
 * them.
 */
#include "report/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "model/model.h"

namespace vantrel::report {
namespace {

// What grouped destinations are keyed by: the registrable domain, or the IP where there is none,
// with port and protocol. All three compare byte for byte.
struct GroupKey {
  std::string target;
  std::int64_t port = 0;
  std::string protocol;

  bool operator==(const GroupKey&) const = default;
};

// Must hash only fields that operator== compares, so that equal keys get equal hashes. Field
// hashes t, p and r combine to t * 961 + p * 31 + r, wrapping on overflow.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.target);
    h = h * 31 + std::hash<std::int64_t>{}(k.port);
    return h * 31 + std::hash<std::string>{}(k.protocol);
  }
};

// Adds a destination to its group's entry; `best` is the best attribution merged so far.
void Merge(ExportDest& entry, model::Attribution& best, const store::Destination& dest) {
  // A group's first destination comes through here too; its entry's counters start at 0, so it is
  // counted once.
  entry.count += dest.count;
  entry.bytes_out += dest.bytes_out;
  entry.bytes_in += dest.bytes_in;
  entry.ech = entry.ech || dest.ech;
  // The stored timestamps are fixed-width UTC text, so text order is time order.
  if (dest.first_seen < entry.first_seen) entry.first_seen = dest.first_seen;
  if (dest.last_seen > entry.last_seen) entry.last_seen = dest.last_seen;
  // The entry holds just the label text, so ranks are compared on best, which is kept beside it.
  if (model::Outranks(dest.attribution, best)) {
    best = dest.attribution;
    entry.attribution = model::AttributionLabel(best);
  }
}

}  // namespace

// The explicit copy is an rvalue, so this picks the overload below; passing dest itself would call
// this same function without end.
ExportDest ToDest(const store::Destination& dest) { return ToDest(store::Destination(dest)); }

ExportDest ToDest(store::Destination&& dest) {
  ExportDest d;
  d.domain = std::move(dest.domain);
  d.registrable_domain = std::move(dest.registrable_domain);
  d.ip = std::move(dest.ip);
  d.port = dest.port;
  d.protocol = std::move(dest.protocol);
  d.l7 = std::move(dest.l7);
  d.attribution = model::AttributionLabel(dest.attribution);
  d.first_seen = std::move(dest.first_seen);
  d.last_seen = std::move(dest.last_seen);
  d.count = dest.count;
  d.bytes_out = dest.bytes_out;
  d.bytes_in = dest.bytes_in;
  d.ech = dest.ech;
  d.asn = dest.asn;
  d.as_org = std::move(dest.as_org);
  d.country_code = std::move(dest.country_code);
  return d;
}

std::vector<ExportDest> GroupDestinations(const std::vector<store::Destination>& dests) {
  std::vector<ExportDest> entries;  // in order of first appearance of their keys
  entries.reserve(dests.size());
  std::vector<model::Attribution> best;  // of each entry
  best.reserve(dests.size());
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  index.reserve(dests.size());

  for (const auto& dest : dests) {
    const std::string& registrable = dest.registrable_domain;
    // Two hosts under one registrable domain share an entry if port and protocol match, while the
    // same domain on ports 80 and 443 gets two.
    GroupKey key{registrable.empty() ? dest.ip : registrable, dest.port, dest.protocol};
    // entries.size() is the position a new entry will take; for a key seen before, try_emplace
    // keeps the old one. entries and best grow together, so the position is valid in both.
    auto [it, added] = index.try_emplace(std::move(key), entries.size());
    if (added) {
      ExportDest& entry = entries.emplace_back();
      // A grouped entry shows the registrable domain, never the full name; the IP only
      // stands in when there is no registrable domain.
      if (registrable.empty()) {
        entry.ip = dest.ip;
      } else {
        entry.domain = registrable;
        entry.registrable_domain = registrable;
      }
      entry.port = dest.port;
      entry.protocol = dest.protocol;
      entry.l7 = dest.l7;
      entry.attribution = model::AttributionLabel(dest.attribution);
      // The times need real starting values: Merge keeps the smaller first_seen, and an empty text
      // sorts before any timestamp, so it would never be replaced. The counters stay at 0 for
      // Merge to add to.
      entry.first_seen = dest.first_seen;
      entry.last_seen = dest.last_seen;
      best.push_back(dest.attribution);
    }
    Merge(entries[it->second], best[it->second], dest);
  }

  // Sorting moves entries away from the positions held in index and best, so it must follow the
  // last merge.
  std::stable_sort(entries.begin(), entries.end(), [](const ExportDest& a, const ExportDest& b) {
    return a.last_seen > b.last_seen;
  });
  return entries;
}

ExportApp ToExportApp(const store::AppRow& row, bool group, const store::Window& window) {
  return ToExportApp(store::AppRow(row), group, window);
}

ExportApp ToExportApp(store::AppRow&& row, bool group, const store::Window& window) {
  ExportApp app;
  app.name = std::move(row.name);
  app.bundle_id = std::move(row.bundle_id);
  app.platform = std::move(row.platform);
  app.processes = std::move(row.processes);
  app.executables = std::move(row.executables);
  app.host = std::move(row.host);
  app.units = std::move(row.units);
  app.package = std::move(row.package);
  app.package_checked = row.package_checked;
  app.container = std::move(row.container);
  if (group) {
    app.destinations = GroupDestinations(row.destinations);
    if (window.kind == store::Window::Kind::kNew) {
      // Reorders the list already sorted by last_seen; being stable, it leaves destinations with
      // equal first_seen in that order.
      std::stable_sort(
          app.destinations->begin(), app.destinations->end(),
          [](const ExportDest& a, const ExportDest& b) { return a.first_seen > b.first_seen; });
    }
  } else if (!row.destinations.empty()) {
    auto& dests = app.destinations.emplace();
    dests.reserve(row.destinations.size());
    for (auto& d : row.destinations) dests.push_back(ToDest(std::move(d)));
  }
  return app;
}

std::vector<ExportApp> ToExport(const std::vector<store::AppRow>& rows, bool group,
                                const store::Window& window) {
  std::vector<ExportApp> apps;
  apps.reserve(rows.size());
  for (const auto& row : rows) apps.push_back(ToExportApp(row, group, window));
  return apps;
}

std::string WindowText(const store::Window& window) {
  switch (window.kind) {
    case store::Window::Kind::kSeen:
      return fmt::format("destinations seen since {} (counts and bytes from that day on)",
                         window.start);
    case store::Window::Kind::kNew:
      return fmt::format("destinations new since {}, newest first", window.start);
    case store::Window::Kind::kAll:
      break;
  }
  return {};
}

std::string_view WindowKindName(const store::Window& window) {
  switch (window.kind) {
    case store::Window::Kind::kSeen:
      return "seen";
    case store::Window::Kind::kNew:
      return "new";
    case store::Window::Kind::kAll:
      break;
  }
  return {};
}

// Outside text as a reader's program should show it: most text is printable ASCII and comes
// back as it is.
std::string VisibleText(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, the second catches them. One such byte sends the whole text through
  // EscapeForTerminal.
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e) return EscapeForTerminal(s);
  }
  return std::string(s);
}

Error WriteError() { return Error("write output: stream refused the bytes", ErrorCode::kIO); }

std::string JoinComma(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return joined;
}

// The result views either the caller's text or a literal, so it must not be used after the text is
// gone.
std::string_view OrDash(std::string_view text) { return text.empty() ? "—" : text; }

}  // namespace vantrel::report
