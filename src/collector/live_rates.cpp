/*
 * Turns cumulative per-connection byte counts into one row per application. Update subtracts the
 * totals remembered from the previous snapshot, sums the growth by application and destination,
 * then picks each row's busiest destination and its highlight from the destinations remembered
 * across updates. Rows only filters and sorts copies of what the last Update left, so it can be
 * called repeatedly between snapshots with different orders.
 */
#include "collector/live_rates.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/strings.h"

namespace vantrel::collector {
namespace {

// What one application's connections carried, by destination.
struct Moved {
  std::uint64_t interval = 0;  // bytes over the interval
  std::uint64_t total = 0;     // bytes so far
};

struct Gathered {
  AppRate row;
  std::map<std::string, Moved> destinations;
};

}  // namespace

// Connections sharing a name fall under one label whatever their addresses; one whose name is
// learned later changes label, which Update treats as another destination.
std::string DestinationOf(const LiveConnection& c) {
  return c.domain.empty() ? c.remote.ToString() : c.domain;
}

void LiveRates::Update(const LiveSnapshot& snapshot) {
  const double seconds = std::chrono::duration<double>(snapshot.to - snapshot.from).count();
  std::unordered_map<std::string, Gathered> gathered;
  std::unordered_map<std::uint64_t, Seen> seen;
  seen.reserve(snapshot.connections.size());
  for (const LiveConnection& c : snapshot.connections) {
    const auto before = seen_.find(c.id);
    // An id not in the previous snapshot starts from zeros, so all its bytes count. Totals going
    // 1000 to 7000 give 6000; 50 to 20 gives 20.
    const Seen last = before != seen_.end() ? before->second : Seen{};
    // Totals only grow; a smaller one would be a different counter, counted from nothing.
    const std::uint64_t out = c.bytes_out >= last.out ? c.bytes_out - last.out : c.bytes_out;
    const std::uint64_t in = c.bytes_in >= last.in ? c.bytes_in - last.in : c.bytes_in;
    seen[c.id] = {c.bytes_out, c.bytes_in};

    const std::string app = app_of_(c);
    Gathered& g = gathered[app];
    g.row.app = app;
    if (seconds > 0) {
      g.row.out_per_second += static_cast<double>(out) / seconds;
      g.row.in_per_second += static_cast<double>(in) / seconds;
    }
    if (!c.closed) ++g.row.connections;
    Moved& moved = g.destinations[DestinationOf(c)];
    moved.interval += out + in;
    moved.total += c.bytes_out + c.bytes_in;
  }
  // Replacing the whole map drops connections gone from the snapshot, so it cannot grow without
  // bound.
  seen_ = std::move(seen);

  rows_.clear();
  // Done before the loop, which holds references into this map.
  if (apps_.size() > kMaxKnownDestinations) apps_.clear();
  for (auto& [app, g] : gathered) {
    AppState& state = apps_[app];
    // Counting down before the scan lets a new destination show for this update and two more: 3,
    // 2, 1, then off at 0.
    if (state.flash_left > 0) --state.flash_left;
    bool have_best = false;
    std::pair<std::uint64_t, std::uint64_t> best;
    for (const auto& [destination, moved] : g.destinations) {
      if (!state.destinations.contains(destination)) {
        if (state.destinations.size() >= kMaxKnownDestinations) state.destinations.clear();
        state.destinations.insert(destination);
        if (!first_) state.flash_left = kFlashUpdates;
      }
      // The map's order makes ties go to the first destination by name.
      const std::pair<std::uint64_t, std::uint64_t> key{moved.interval, moved.total};
      // The flag lets a destination with no bytes at all still be named, since {0, 0} is not
      // greater than the initial best.
      if (!have_best || key > best) {
        have_best = true;
        best = key;
        g.row.busiest = destination;
      }
    }
    g.row.flash = state.flash_left > 0;
    rows_.push_back(std::move(g.row));
  }
  // Applications gone from the snapshot keep what they knew, so that one coming back to a
  // destination it had does not flash; only their highlight ends.
  for (auto& [app, state] : apps_) {
    if (!gathered.contains(app)) state.flash_left = 0;
  }
  first_ = false;
}

std::vector<AppRate> LiveRates::Rows(RateOrder order, std::string_view filter) const {
  std::vector<AppRate> rows;
  const std::string wanted = ToLowerASCII(filter);
  for (const AppRate& row : rows_) {
    if (wanted.empty() || ToLowerASCII(row.app).find(wanted) != std::string::npos) {
      rows.push_back(row);
    }
  }
  const auto by_name = [](const AppRate& a, const AppRate& b) { return a.app < b.app; };
  std::sort(rows.begin(), rows.end(), [&](const AppRate& a, const AppRate& b) {
    switch (order) {
      case RateOrder::kRate: {
        const double ra = a.out_per_second + a.in_per_second;
        const double rb = b.out_per_second + b.in_per_second;
        if (ra != rb) return ra > rb;
        break;
      }
      case RateOrder::kConnections:
        if (a.connections != b.connections) return a.connections > b.connections;
        break;
      case RateOrder::kName:
        break;
    }
    // Application names are unique among the rows, so the order is fully determined although
    // std::sort is not stable.
    return by_name(a, b);
  });
  return rows;
}

}  // namespace vantrel::collector
