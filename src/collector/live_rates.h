// The model behind `vantrel top`: from the live snapshots of a capture (live_counts.h), each
// application's rate out and in over the last interval, its open connections and its busiest
// destination, and which applications have just begun talking to a destination they had not
// talked to before in this run. Sorting and filtering of the rows are part of the model, so that
// what the screen shows can be tested without one.
//
// Not thread-safe: one thread updates and reads it.
#ifndef VANTREL_COLLECTOR_LIVE_RATES_H_
#define VANTREL_COLLECTOR_LIVE_RATES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collector/live_counts.h"

namespace vantrel::collector {

// How many updates a row stays highlighted after a new destination appears in it.
inline constexpr int kFlashUpdates = 3;
// The destinations remembered per application to tell new ones, and the applications
// remembered; past it, that memory starts over (and the next ones flash again).
inline constexpr std::size_t kMaxKnownDestinations = 4096;

// One application's line.
struct AppRate {
  std::string app;
  double out_per_second = 0;  // payload bytes
  double in_per_second = 0;
  std::uint32_t connections = 0;  // open ones (not yet released)
  // The destination (its name, else its address) that moved the most bytes over the interval;
  // when none moved any, the one with the most bytes so far.
  std::string busiest;
  bool flash = false;  // a destination new to it appeared in the last kFlashUpdates updates
};

enum class RateOrder {
  kRate,         // out + in, highest first
  kConnections,  // most first
  kName,         // by application name
};

class LiveRates {
 public:
  // The application a connection belongs to, as shown.
  using AppOf = std::function<std::string(const LiveConnection&)>;

  explicit LiveRates(AppOf app_of) : app_of_(std::move(app_of)) {}

  // Takes the next snapshot: the rows become its applications, rates over its interval.
  // Connections seen for the first time count all their bytes to this interval. The
  // destinations of the first snapshot are taken as known (nothing flashes at the start).
  void Update(const LiveSnapshot& snapshot);

  // The rows whose application name contains `filter` (ASCII case folded; empty: all), in
  // `order`, ties by name.
  std::vector<AppRate> Rows(RateOrder order, std::string_view filter) const;

 private:
  struct Seen {
    std::uint64_t out = 0;
    std::uint64_t in = 0;
  };
  struct AppState {
    std::unordered_set<std::string> destinations;
    int flash_left = 0;
  };

  AppOf app_of_;
  bool first_ = true;
  std::unordered_map<std::uint64_t, Seen> seen_;  // by LiveConnection::id, of the last snapshot
  std::unordered_map<std::string, AppState> apps_;
  std::vector<AppRate> rows_;
};

// The destination label of a connection: its name, else its remote address.
std::string DestinationOf(const LiveConnection& c);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_LIVE_RATES_H_
