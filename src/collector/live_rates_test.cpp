#include "collector/live_rates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;

LiveConnection Conn(std::uint64_t id, std::string process, std::string domain,
                    std::uint64_t out, std::uint64_t in, bool closed = false,
                    std::string remote = "198.51.100.1") {
  LiveConnection c;
  c.id = id;
  c.process_name = std::move(process);
  c.domain = std::move(domain);
  c.remote = *model::ParseIP(remote);
  c.bytes_out = out;
  c.bytes_in = in;
  c.closed = closed;
  return c;
}

LiveSnapshot At(int from_s, int to_s, std::vector<LiveConnection> connections) {
  return {std::chrono::seconds(from_s), std::chrono::seconds(to_s), std::move(connections)};
}

LiveRates ByProcess() {
  return LiveRates([](const LiveConnection& c) { return c.process_name; });
}

const AppRate* Find(const std::vector<AppRate>& rows, std::string_view app) {
  for (const AppRate& r : rows) {
    if (r.app == app) return &r;
  }
  return nullptr;
}

// Rates are each connection's growth over the snapshot's interval, summed per application; a
// connection new in a snapshot counts all its bytes there; one whose totals went back (not
// the same counter) counts from nothing; a released one is no open connection but its last
// bytes count; one gone from the snapshot counts no more.
TEST(LiveRatesTest, RatesAreTheGrowthOfTheTotalsOverTheInterval) {
  LiveRates rates = ByProcess();
  rates.Update(At(0, 1, {Conn(1, "curl", "a.example", 1000, 100), Conn(2, "curl", "b.example", 50, 0),
                         Conn(3, "ssh", "", 10, 10)}));
  rates.Update(At(1, 3, {Conn(1, "curl", "a.example", 7000, 300),
                         Conn(2, "curl", "b.example", 20, 0),  // went back: counts 20
                         Conn(4, "curl", "c.example", 400, 0, true),
                         Conn(5, "dig", "", 0, 2000)}));
  const std::vector<AppRate> rows = rates.Rows(RateOrder::kName, "");
  ASSERT_EQ(rows.size(), 2u);
  const AppRate* curl = Find(rows, "curl");
  ASSERT_NE(curl, nullptr);
  EXPECT_DOUBLE_EQ(curl->out_per_second, (6000 + 20 + 400) / 2.0);
  EXPECT_DOUBLE_EQ(curl->in_per_second, 200 / 2.0);
  EXPECT_EQ(curl->connections, 2u);
  const AppRate* dig = Find(rows, "dig");
  ASSERT_NE(dig, nullptr);
  EXPECT_DOUBLE_EQ(dig->in_per_second, 1000);
  EXPECT_EQ(Find(rows, "ssh"), nullptr);

  // An empty interval gives no rate rather than a division by zero.
  rates.Update(At(3, 3, {Conn(1, "curl", "a.example", 9000, 300)}));
  ASSERT_EQ(rates.Rows(RateOrder::kRate, "").size(), 1u);
  EXPECT_EQ(rates.Rows(RateOrder::kRate, "")[0].out_per_second, 0);
}

// The busiest destination is the one that moved the most bytes over the interval, by name or
// else by address; when none moved, the one with the most bytes so far.
TEST(LiveRatesTest, TheBusiestDestinationMovedTheMost) {
  LiveRates rates = ByProcess();
  rates.Update(At(0, 1, {Conn(1, "app", "big.example", 90000, 0),
                         Conn(2, "app", "", 100, 0, false, "203.0.113.9")}));
  EXPECT_EQ(rates.Rows(RateOrder::kRate, "")[0].busiest, "big.example");
  rates.Update(At(1, 2, {Conn(1, "app", "big.example", 90000, 0),
                         Conn(2, "app", "", 600, 0, false, "203.0.113.9")}));
  EXPECT_EQ(rates.Rows(RateOrder::kRate, "")[0].busiest, "203.0.113.9");
  rates.Update(At(2, 3, {Conn(1, "app", "big.example", 90000, 0),
                         Conn(2, "app", "", 600, 0, false, "203.0.113.9")}));
  EXPECT_EQ(rates.Rows(RateOrder::kRate, "")[0].busiest, "big.example");
}

// Each order, ties by name; the filter keeps names containing its text, ASCII case folded.
TEST(LiveRatesTest, RowsAreSortedAndFiltered) {
  LiveRates rates = ByProcess();
  rates.Update(At(0, 1, {Conn(1, "Firefox", "a", 100, 0), Conn(2, "Firefox", "b", 100, 0),
                         Conn(3, "firewalld", "c", 5000, 0), Conn(4, "apt", "d", 300, 0),
                         Conn(5, "zoom", "e", 300, 0)}));
  struct Case {
    RateOrder order;
    std::string filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {RateOrder::kRate, "", {"firewalld", "apt", "zoom", "Firefox"}},
      {RateOrder::kConnections, "", {"Firefox", "apt", "firewalld", "zoom"}},
      {RateOrder::kName, "", {"Firefox", "apt", "firewalld", "zoom"}},
      {RateOrder::kRate, "FIRE", {"firewalld", "Firefox"}},
      {RateOrder::kName, "fox", {"Firefox"}},
      {RateOrder::kName, "nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::to_string(static_cast<int>(c.order)));
    std::vector<std::string> got;
    for (const AppRate& r : rates.Rows(c.order, c.filter)) got.push_back(r.app);
    EXPECT_EQ(got, c.want);
  }
}

// A destination new to an application highlights its row for kFlashUpdates updates; what the
// first snapshot shows is known already, and so is a destination an application had before it
// went quiet.
TEST(LiveRatesTest, ANewDestinationFlashesForAFewUpdates) {
  LiveRates rates = ByProcess();
  const auto flash = [&rates](std::string_view app) {
    const std::vector<AppRate> rows = rates.Rows(RateOrder::kName, "");
    const AppRate* r = Find(rows, app);
    return r != nullptr && r->flash;
  };
  rates.Update(At(0, 1, {Conn(1, "mail", "imap.example", 10, 10)}));
  EXPECT_FALSE(flash("mail"));
  rates.Update(At(1, 2, {Conn(1, "mail", "imap.example", 20, 10), Conn(2, "mail", "smtp.example", 5, 0),
                         Conn(3, "new", "x.example", 1, 1)}));
  EXPECT_TRUE(flash("mail"));
  EXPECT_TRUE(flash("new"));
  for (int i = 1; i < kFlashUpdates; ++i) {
    rates.Update(At(1 + i, 2 + i, {Conn(1, "mail", "imap.example", 20, 10)}));
    EXPECT_TRUE(flash("mail")) << i;
  }
  rates.Update(At(9, 10, {Conn(1, "mail", "imap.example", 20, 10)}));
  EXPECT_FALSE(flash("mail"));
  // Gone, then back to a destination it knew, over another connection.
  rates.Update(At(10, 11, {}));
  rates.Update(At(11, 12, {Conn(9, "mail", "smtp.example", 5, 0)}));
  EXPECT_FALSE(flash("mail"));
}

}  // namespace
}  // namespace vantrel::collector
