#include "fleet/setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/tables.h"

namespace vantrel::fleet {
namespace {

// A server that knows the tables and columns it is told of, records every statement, and
// refuses the one statement that starts with `refuse_prefix`.
class CatalogServer final : public Server {
 public:
  CatalogServer() {
    target_.base = "http://catalog.invalid:8123/";
    target_.database = "fleet";
  }
  const Target& GetTarget() const override { return target_; }

  std::string tables;   // the TabSeparated answer about system.tables
  std::string columns;  // and about system.columns
  std::string refuse_prefix;
  std::vector<std::string> asked;

  // The statements asked that start with `prefix`.
  std::vector<std::string> Asked(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& sql : asked) {
      if (sql.starts_with(prefix)) out.push_back(sql);
    }
    return out;
  }

 protected:
  Result<std::string> Send(std::string_view sql, std::string_view /*body*/) override {
    asked.emplace_back(sql);
    if (!refuse_prefix.empty() && sql.starts_with(refuse_prefix)) {
      return Fail(Error("Memory limit exceeded", ErrorCode::kUnknown));
    }
    if (sql.find("FROM system.tables") != std::string_view::npos) return tables;
    if (sql.find("FROM system.columns") != std::string_view::npos) return columns;
    if (sql.starts_with("SELECT count() FROM vantrel_usage")) return std::string("12345\n");
    return std::string();
  }

 private:
  Target target_;
};

const std::string kOldFleet = "vantrel_apps\nvantrel_daily\nvantrel_usage\n";
const std::string kFleetNow = kOldFleet +
                              "vantrel_first_seen\nvantrel_first_seen_feed\n"
                              "vantrel_usage_by_pair\nvantrel_usage_by_pair_feed\n";

// The first-seen tables are filled from the rows already stored exactly when their feed views
// are new, after the views exist, so that no push between the two is missed.
TEST(SetUpTablesTest, FillsTheFeedTablesOnceWhenTheirViewsAreNew) {
  const struct {
    const char* name;
    std::string tables;
    bool filled;
  } cases[] = {
      {"an empty server", "", true},
      {"a fleet of the usage tables only", kOldFleet, true},
      {"a fleet whose views are there", kFleetNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogServer server;
    server.tables = c.tables;
    const auto setup = SetUpTables(server);
    ASSERT_TRUE(setup.has_value()) << setup.error().Message();
    EXPECT_EQ(setup->filled, c.filled);
    EXPECT_EQ(setup->filled_from, c.filled ? 12345 : 0);
    EXPECT_EQ(server.Asked("CREATE ").size(), CreateStatements().size());
    const std::vector<std::string> fills = server.Asked("INSERT INTO ");
    EXPECT_EQ(fills, c.filled ? FillStatements() : std::vector<std::string>{});
    if (c.filled) {
      // Every CREATE (the views are the last) comes before the first fill.
      const auto last_create =
          std::find(server.asked.begin(), server.asked.end(), CreateStatements().back());
      const auto first_fill = std::find(server.asked.begin(), server.asked.end(), fills.front());
      EXPECT_LT(last_create, first_fill);
    }
  }
}

// A fill that fails takes the views away again, so that the next set-up fills anew instead
// of taking the half-filled tables for whole.
TEST(SetUpTablesTest, AFailedFillDropsTheViews) {
  CatalogServer server;
  server.tables = kOldFleet;
  server.refuse_prefix = FillStatements().back();
  const auto setup = SetUpTables(server);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Message(),
            "fill the fleet's first sightings from vantrel_usage: Memory limit exceeded");
  EXPECT_EQ(server.Asked("DROP "),
            (std::vector<std::string>{"DROP TABLE IF EXISTS vantrel_first_seen_feed",
                                      "DROP TABLE IF EXISTS vantrel_usage_by_pair_feed"}));
}

// Added columns go to the tables that lack them, a usage column to the copy first (its view
// copies every column), and a refusal names the column.
TEST(SetUpTablesTest, AddsTheColumnsATableLacks) {
  const std::vector<AddedColumn> added = {
      {.table = kUsageTable, .name = "unit", .type = "String DEFAULT ''"},
      {.table = kAppsTable, .name = "package", .type = "String"},
  };
  CatalogServer server;
  server.tables = kFleetNow;
  server.columns = "vantrel_apps\tpackage\nvantrel_usage\tip\n";
  const auto setup = SetUpTables(server, added);
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  EXPECT_EQ(setup->added_columns, 2u);
  EXPECT_EQ(server.Asked("ALTER "),
            (std::vector<std::string>{
                "ALTER TABLE vantrel_usage_by_pair ADD COLUMN unit String DEFAULT ''",
                "ALTER TABLE vantrel_usage ADD COLUMN unit String DEFAULT ''"}));

  CatalogServer refusing;
  refusing.tables = kFleetNow;
  refusing.refuse_prefix = "ALTER TABLE vantrel_usage ";
  const auto refused = SetUpTables(refusing, added);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "add column unit to vantrel_usage: Memory limit exceeded");
}

}  // namespace
}  // namespace vantrel::fleet
