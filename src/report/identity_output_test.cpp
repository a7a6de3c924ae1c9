// The Linux facts of an application (units, container, package) in every writer, and the
// reports grouped by unit and by container.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "report/app_groups.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/html.h"
#include "report/identity_text.h"
#include "report/report_testing.h"
#include "report/table.h"

namespace vantrel::report {
namespace {

using testing::App;

// The inventory the tests below share. Some of them pick applications by index: 0 is the curl in
// /tmp/x, 1 the curl of a package, 3 nginx, so a new row in LinuxRows can shift what they look at.
std::vector<ExportApp> Linux() { return ToExport(testing::LinuxRows(), false); }

// With a package the hint starts with the name; without one it starts with the paths, and falls
// back on the name when there are none.
TEST(PackageHintTest, SaysWhereTheExecutableComesFrom) {
  struct Case {
    std::vector<std::string> exes;
    std::string package;
    bool checked;
    std::string want;
  } cases[] = {
      {{"/usr/bin/curl"}, "curl", true, "curl from package curl"},
      // A package read from an older lookup counts even without the mark.
      {{"/usr/bin/curl"}, "curl", false, "curl from package curl"},
      {{"/tmp/x/curl"}, "", true, "/tmp/x/curl from no package"},
      {{"/tmp/x/curl", "/tmp/y/curl"}, "", true, "/tmp/x/curl, /tmp/y/curl from no package"},
      {{}, "", true, "curl from no package"},
      // Never looked up: nothing is said, so an older inventory claims nothing.
      {{"/tmp/x/curl"}, "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackageHint("curl", c.exes, c.package, c.checked), c.want) << c.want;
  }
}

TEST(ContainerTextTest, NamesTheContainerInOnePhrase) {
  // Sixteen characters and 48 zeros give the 64 of a full container id, of which the phrase keeps
  // the first 12: 0123456789ab.
  const std::string id = "0123456789abcdef" + std::string(48, '0');
  struct Case {
    // The id moves about: in the brackets beside a name, up front in place of a missing name, and
    // alone when the runtime is missing too, then without the space that would precede it.
    model::Container container;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{.runtime = "docker", .id = id, .name = "web", .image = "nginx:1.25", .pod_uid = ""},
       "docker web (image nginx:1.25, id 0123456789ab)"},
      {{.runtime = "podman", .id = id, .name = "", .image = "", .pod_uid = ""},
       "podman 0123456789ab"},
      {{.runtime = "cri-o",
        .id = id,
        .name = "",
        .image = "registry.example/app:2",
        .pod_uid = "u-1"},
       "cri-o 0123456789ab (image registry.example/app:2, pod u-1)"},
      {{.runtime = "", .id = "abc", .name = "", .image = "", .pod_uid = ""}, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainerText(c.container), c.want) << c.want;
}

TEST(ParseGroupByTest, KnowsThreeGroupingsAndRefusesOthers) {
  EXPECT_EQ(ParseGroupBy("app").value(), GroupBy::kApp);
  EXPECT_EQ(ParseGroupBy("unit").value(), GroupBy::kUnit);
  EXPECT_EQ(ParseGroupBy("container").value(), GroupBy::kContainer);
  // Matching is exact: the empty word, a plural, a capital and an unknown word are all refused,
  // and the message quotes what was given.
  for (const std::string_view bad : {"", "units", "Unit", "pod"}) {
    const auto got = ParseGroupBy(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(got.error().Message(), "invalid argument \"" + std::string(bad) +
                                         "\" for \"--by\" flag: want app, unit or container");
  }
}

// Six applications make seven entries by unit, because python3 ran under both backup.service and
// cron.service and is listed in each.
TEST(AppGrouperTest, AnApplicationStandsUnderEachUnitThatRanIt) {
  const std::vector<AppGroup> groups = GroupApps(GroupBy::kUnit, Linux());
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const AppGroup& g : groups) {
    // names refers into the last element of got, so it is filled before the next emplace_back,
    // which may move the elements.
    auto& [label, names] =
        got.emplace_back(GroupLabel(GroupBy::kUnit, g), std::vector<std::string>{});
    for (const ExportApp& app : g.apps) names.push_back(app.name + " " + app.executables.front());
  }
  const std::string docker = "unit docker-" + std::string(64, 'a') + ".scope";
  // Groups stand in the order of their unit names, with the applications of no unit last although
  // "no unit" would sort before "unit".
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"unit app-gnome-org.example.Editor-4242.scope", {"Editor /usr/bin/example-editor"}},
      {"unit backup.service", {"python3 /usr/bin/python3.11"}},
      {"unit cron.service", {"curl /usr/bin/curl", "python3 /usr/bin/python3.11"}},
      {docker, {"nginx /usr/sbin/nginx"}},
      {"no unit", {"curl /tmp/x/curl", "server /app/server"}},
  };
  EXPECT_EQ(got, want);

  // By container: the containers by runtime and id, the rest last; nothing is copied.
  const std::vector<AppGroup> boxes = GroupApps(GroupBy::kContainer, Linux());
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].container.runtime, "containerd");
  EXPECT_EQ(boxes[1].container.name, "web");
  // empty() speaks of the container the group is for, not of its applications, of which there are
  // four.
  EXPECT_TRUE(boxes[2].empty());
  EXPECT_EQ(boxes[2].apps.size(), 4u);
  EXPECT_EQ(GroupLabel(GroupBy::kContainer, boxes[2]), "no container");
  // With nothing to group, no group at all.
  EXPECT_TRUE(GroupApps(GroupBy::kUnit, {}).empty());
}

// Every writer's whole document of the Linux inventory, plain and grouped, against its golden
// file (VANTREL_UPDATE_GOLDEN=1 rewrites them; read the difference before committing).
TEST(IdentityWritersTest, Golden) {
  const std::vector<ExportApp> apps = Linux();
  // Only the grouped table and the grouped CSV are given this window; the other documents are
  // written without one.
  const store::Window window{
      .kind = store::Window::Kind::kSeen, .start = "2026-12-01T00:00:00.000Z", .by_target = false};
  struct Doc {
    std::string golden;
    std::string text;
  };
  std::vector<Doc> docs;
  // Runs one writer into a fresh stream and keeps its text with the golden file's name; comparing
  // waits until all twelve are written, so one difference does not keep the others from being
  // seen.
  const auto add = [&docs](std::string golden, const auto& write) {
    std::ostringstream out;
    write(out);
    docs.push_back({std::move(golden), out.str()});
  };
  add("linux.txt", [&](std::ostream& out) { WriteTable(out, apps); });
  // A failed ASSERT_TRUE inside a lambda leaves only that lambda, so the failure is recorded and
  // add still keeps the partial text.
  add("linux.json", [&](std::ostream& out) { ASSERT_TRUE(WriteJSON(out, apps).has_value()); });
  add("linux.csv", [&](std::ostream& out) { ASSERT_TRUE(WriteCSV(out, apps).has_value()); });
  add("linux.md", [&](std::ostream& out) { ASSERT_TRUE(WriteMarkdown(out, apps).has_value()); });
  for (const GroupBy by : {GroupBy::kUnit, GroupBy::kContainer}) {
    const std::vector<AppGroup> groups = GroupApps(by, apps);
    const std::string base = "linux-by-" + std::string(GroupWord(by));
    add(base + ".txt", [&](std::ostream& out) { WriteGroupedTable(out, by, groups, window); });
    add(base + ".json",
        [&](std::ostream& out) { ASSERT_TRUE(WriteGroupedJSON(out, by, groups).has_value()); });
    add(base + ".csv", [&](std::ostream& out) {
      ASSERT_TRUE(WriteGroupedCSV(out, by, groups, window).has_value());
    });
    add(base + ".md",
        [&](std::ostream& out) { ASSERT_TRUE(WriteGroupedMarkdown(out, by, groups).has_value()); });
  }
  for (const Doc& doc : docs)
    EXPECT_EQ(doc.text, testing::ReadGolden(doc.golden, doc.text)) << doc.golden;
}

TEST(IdentityWritersTest, CsvColumnsOnlyWhenSomeApplicationHasAFact) {
  std::vector<ExportApp> apps = Linux();
  std::ostringstream with;
  ASSERT_TRUE(WriteCSV(with, apps).has_value());
  const auto rows = testing::ReadCsv(with.str());
  ASSERT_GE(rows.size(), 2u);
  // The 18 columns at index 0 to 17 stay in both cases; the Linux facts add seven, from index 18
  // to 24.
  EXPECT_EQ(rows[0].size(), 25u);
  EXPECT_EQ(rows[0][18], "units");
  // python3's row: both units in one cell, its package beside them.
  EXPECT_EQ(rows[5][0], "python3");
  EXPECT_EQ(rows[5][18], "backup.service, cron.service");
  EXPECT_EQ(rows[5][19], "python3.11-minimal");

  // A checked executable without a package is no fact for the columns.
  for (ExportApp& app : apps) {
    // package_checked keeps its value here: the flag alone must not bring the seven columns back.
    app.units.clear();
    app.package.clear();
    app.container = {};
  }
  std::ostringstream without;
  ASSERT_TRUE(WriteCSV(without, apps).has_value());
  EXPECT_EQ(testing::ReadCsv(without.str())[0].size(), 18u);
}

// Three states are told apart: no key when the executable was never looked up, null when it was
// and no package owns it, otherwise the package's name.
TEST(IdentityWritersTest, PackageIsNullOnlyWhenCheckedAndNoneOwnsIt) {
  std::vector<ExportApp> apps = Linux();
  apps[0].package_checked = false;  // /tmp/x/curl, as read from an older inventory
  const json::Value doc = ToJSON(apps);
  EXPECT_FALSE(doc[0].contains("package"));
  EXPECT_FALSE(doc[3].contains("package"));  // nginx, in a container: never looked up
  EXPECT_EQ(doc[1]["package"], "curl");
  apps[0].package_checked = true;
  EXPECT_TRUE(ToJSON(apps)[0]["package"].is_null());
}

// The page's data holds each application with its group's label, in the groups' order.
TEST(IdentityWritersTest, GroupedPageCarriesEachGroupsLabel) {
  const std::vector<AppGroup> groups = GroupApps(GroupBy::kUnit, Linux());
  const auto page = RenderGroupedHTML(GroupBy::kUnit, groups, "2026-12-03 10:00:00 UTC");
  ASSERT_TRUE(page.has_value());
  const std::string open = "<script id=\"data\" type=\"application/json\">";
  const std::size_t at = page->find(open) + open.size();
  const json::Value data = json::Value::parse(page->substr(at, page->find("</script>", at) - at));
  std::vector<std::string> got;
  for (const json::Value& app : data) {
    got.push_back(app["group"].get<std::string>() + ": " + app["name"].get<std::string>());
  }
  // python3 appears twice, one copy for each unit that ran it, as a page entry carries a single
  // group.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "unit app-gnome-org.example.Editor-4242.scope: Editor",
                     "unit backup.service: python3",
                     "unit cron.service: curl",
                     "unit cron.service: python3",
                     "unit docker-" + std::string(64, 'a') + ".scope: nginx",
                     "no unit: curl",
                     "no unit: server",
                 }));
}

// A unit, package or container text from another process's reach is outside text: each writer
// shows it as it shows a process name, so none can drive the terminal, break a Markdown table
// or start a spreadsheet formula.
TEST(IdentityWritersTest, HostileFactsAreShownAsText) {
  ExportApp app = App("tool", "", "linux", {"tool"});
  app.executables = {"/opt/tool"};
  // An escape sequence that would clear the terminal if it were printed raw.
  app.units = {"evil\x1b[2J.service"};
  app.package = "=cmd|' /C calc'!A0";
  // The name ends in U+202E, which reverses the direction of the text after it; the two-character
  // id is shorter than 12 and is shown whole.
  app.container = {.runtime = "docker",
                   .id = "ab",
                   .name = "w|*x*\xE2\x80\xAE",
                   .image = "=HYPERLINK()",
                   .pod_uid = ""};
  std::ostringstream table, md, csv;
  WriteTable(table, {app});
  EXPECT_EQ(table.str(),
            "1 application, 0 destinations (0 new in 24 h), 0 out / 0 in\n"
            "\ntool  tool from package =cmd|' /C calc'!A0\n"
            "  processes: tool\n"
            "  executables: /opt/tool\n"
            "  unit: evil\\x1b[2J.service\n"
            "  container: docker w|*x*\\u202e (image =HYPERLINK(), id ab)\n"
            "  (no destinations)\n");
  ASSERT_TRUE(WriteMarkdown(md, {app}).has_value());
  // Escaping comes after the text is made visible, so the backslash of \x1b is itself doubled, and
  // the brackets that ContainerText adds are escaped along with the rest.
  EXPECT_NE(md.str().find(R"(- **unit:** evil\\x1b\[2J.service
- **container:** docker w\|\*x\*\\u202e \(image =HYPERLINK\(\), id ab\)
- tool from package =cmd\|' /C calc'\!A0
)"),
            std::string::npos)
      << md.str();
  ASSERT_TRUE(WriteCSV(csv, {app}).has_value());
  const auto rows = testing::ReadCsv(csv.str());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][18], "evil\\x1b[2J.service");
  // An apostrophe goes before a value that starts with "=", so a spreadsheet takes it as text; the
  // name in column 22 starts with a letter and gets none.
  EXPECT_EQ(rows[1][19], "'=cmd|' /C calc'!A0");
  EXPECT_EQ(rows[1][22], "w|*x*\\u202e");
  EXPECT_EQ(rows[1][23], "'=HYPERLINK()");
}

}  // namespace
}  // namespace vantrel::report
