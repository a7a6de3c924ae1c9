/*
 * Runs the inventory queries against a real SQLite store filled with a small fixed set of
 * applications, destinations and day rows. Whole reads, pages, cursors and summaries are each
 * driven by a Query, and their answers are flattened into short text lines, so an expected result
 * reads as a list. Rules that exist twice, in the statements and in code over rows already read,
 * are run side by side and must agree. Queries that a kind of read can't answer must fail with an
 * exact message. Expected counts, orders and slices are worked out from kRows, so a changed row
 * there changes expectations in many tests.
 */
#include "store/query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/sqlite.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::TempDir;

// Three applications: Browser with six destinations (every value of each order distinct, so
// that every order is total), mail with two, Idle with none; and day rows of three of
// Browser's destinations and one of mail's.
constexpr const char* kRows = R"sql(
  INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
    VALUES (1, 'k1', 'Browser', 'linux', 't', 't'), (2, 'k2', 'mail', 'linux', 't', 't'),
           (3, 'k3', 'Idle', 'linux', 't', 't');
  INSERT INTO process (app_id, process_name, executable_path, first_seen, last_seen)
    VALUES (1, 'browser', '/usr/bin/browser', 't', 't'), (1, 'helper', NULL, 't', 't'),
           (2, 'mail', NULL, 't', 't'), (3, 'idle', NULL, 't', 't');
  INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
    VALUES (1, '192.0.2.1', 4, 't', 't'), (2, '192.0.2.2', 4, 't', 't'),
           (3, '198.51.100.7', 4, 't', 't'), (4, '192.0.2.3', 4, 't', 't'),
           (5, '203.0.113.5', 4, 't', 't');
  INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
    VALUES (1, 'www.news.example', 'news.example', 't', 't'),
           (2, 'CDN.news.example', 'news.example', 't', 't'),
           (3, 'shop.example', 'shop.example', 't', 't'),
           (4, 'a_b.example', 'a_b.example', 't', 't'),
           (5, 'mail.example', 'mail.example', 't', 't'),
           (6, 'news.example', 'news.example', 't', 't');
  INSERT INTO app_endpoint_usage (usage_id, app_id, domain_id, endpoint_id, remote_port,
      l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,
      total_bytes_in, last_aggregated_at)
    VALUES
      (1, 1, 1, 1, 443, 'tcp', 5, '2026-12-01T10:00:00.000Z', '2026-12-14T10:00:00.000Z', 50, 600, 400, 'x'),
      (2, 1, 2, 2, 443, 'tcp', 5, '2026-12-10T09:00:00.000Z', '2026-12-10T09:30:00.000Z', 3, 10, 20, 'x'),
      (3, 1, 3, 2, 443, 'tcp', 5, '2026-12-12T08:00:00.000Z', '2026-12-13T08:00:00.000Z', 7, 100, 300, 'x'),
      (4, 1, NULL, 3, 8080, 'tcp', 1, '2026-12-14T23:00:00.000Z', '2026-12-14T23:30:00.000Z', 1, 7, 8, 'x'),
      (5, 1, 4, 4, 80, 'tcp', 3, '2026-11-20T00:00:00.000Z', '2026-11-21T00:00:00.000Z', 12, 5, NULL, 'x'),
      (6, 1, 1, 1, 80, 'tcp', 3, '2026-11-02T00:00:00.000Z', '2026-11-03T00:00:00.000Z', 20, 30, 40, 'x'),
      (7, 2, 5, 1, 993, 'tcp', 5, '2026-12-09T00:00:00.000Z', '2026-12-09T12:00:00.000Z', 2, 20, 40, 'x'),
      (8, 2, 6, 5, 443, 'tcp', 5, '2026-12-11T00:00:00.000Z', '2026-12-11T01:00:00.000Z', 9, 50, 40, 'x');
  INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
      best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in)
    VALUES
      (1, 1, 1, 443, 'tcp', '2026-12-13', 5, '2026-12-13T06:00:00.000Z', '2026-12-13T13:00:00.000Z', 5, 50, 100),
      (1, 1, 1, 443, 'tcp', '2026-12-14', 5, '2026-12-14T09:00:00.000Z', '2026-12-14T10:00:00.000Z', 10, 100, 200),
      (1, 3, 2, 443, 'tcp', '2026-12-13', 5, '2026-12-13T07:00:00.000Z', '2026-12-13T08:00:00.000Z', 7, 100, 300),
      (1, NULL, 3, 8080, 'tcp', '2026-12-14', 1, '2026-12-14T23:00:00.000Z', '2026-12-14T23:30:00.000Z', 1, 7, 8),
      (2, 5, 1, 993, 'tcp', '2026-12-09', 5, '2026-12-09T00:00:00.000Z', '2026-12-09T12:00:00.000Z', 2, 20, 40);
)sql";

// A destination as the tests name it: its domain, or its address without one, and port.
std::string Name(const Destination& d) {
  return fmt::format("{}:{}", d.domain.empty() ? d.ip : d.domain, d.port);
}

// One line per destination, "app name:port xCOUNT"; an application without any is "app -".
std::vector<std::string> Lines(const std::vector<AppRow>& apps) {
  std::vector<std::string> out;
  for (const AppRow& app : apps) {
    // Keeps "listed with no destinations" apart from "not listed": Idle shows as "Idle -" in a
    // read of everything and has no line at all once a destination filter or a window applies.
    if (app.destinations.empty()) out.push_back(app.name + " -");
    for (const Destination& d : app.destinations) {
      out.push_back(fmt::format("{} {} x{}", app.name, Name(d), d.count));
    }
  }
  return out;
}

// The text goes in exactly as given, without the parser Pattern uses, so case and characters such
// as % reach the matching code untouched.
DestinationMatch Contains(std::string text) {
  return {.kind = DestinationMatch::Kind::kContains, .text = std::move(text)};
}
// Also skips the parser: Target("News.Example") keeps its capitals, so a match proves that the
// comparison itself ignores case.
DestinationMatch Target(std::string text) {
  return {.kind = DestinationMatch::Kind::kTarget, .text = std::move(text)};
}
// Takes the value without a check, so the text must be one the parser accepts; refused patterns
// are tested through ParseDomainPattern directly.
DestinationMatch Pattern(std::string_view text) { return ParseDomainPattern(text).value(); }

// The defaults ask for whole applications in the inventory's order. A limit of 0 means no limit
// there, while ReadPage refuses it.
Query With(Filter filter, DestinationOrder order = DestinationOrder::kName, Window window = {},
           std::int64_t limit = 0) {
  // Each page field is given its neutral value, so a test that sets one of them later changes just
  // that one thing.
  return Query{
      .filter = std::move(filter),
      .order = order,
      .window = std::move(window),
      .page =
          {.limit = limit, .cursor = {}, .offset = 0, .known_total = {}, .per_app = 0, .apps = 0},
      .days_from = {}};
}

// The query of a destination filter alone.
Query Matching(DestinationMatch match, DestinationOrder order = DestinationOrder::kName,
               Window window = {}, std::int64_t limit = 0) {
  // With both application lists empty the filter says nothing about applications, so the match
  // alone decides what is kept.
  return With({.app_ids = {}, .app_names = {}, .destination = std::move(match)}, order,
              std::move(window), limit);
}

// `query` keeping the first `per_app` destinations of each application and `apps`
// applications.
Query Capped(Query query, std::int64_t per_app, std::int64_t apps) {
  // Works on its own copy, and a cap of 0 leaves that cap off. The limit in `page` stays in force
  // beside the caps: with limit 3, per_app 2 and apps 1 the answer is two rows, because the caps
  // run out before the limit does.
  query.page.per_app = per_app;
  query.page.apps = apps;
  return query;
}

Window New(std::string start, bool by_target = false) {
  return {.kind = Window::Kind::kNew, .start = std::move(start), .by_target = by_target};
}

// GoogleTest builds a new fixture for each test, so rows that one test inserts or updates are not
// seen by another.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An on-disk database, opened and filled anew before each test body.
    store_ = Store::Open(tmp_ / "q.db").value();
    MustExec(*store_, kRows);
  }
  // Declared before store_, and members are destroyed in reverse order, so the store is gone
  // before the directory its file lies in.
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

// One table for ReadApps: each case names a query and the exact lines it must give, so both the
// choice of rows and their order are checked.
TEST_F(QueryTest, WholeApplicationsByFilterOrderWindowAndLimit) {
  // The inventory's order: applications by name with ASCII case ignored, then domains likewise,
  // then port, with address-only rows last in their application. So CDN stands between a_b and
  // shop, and port 80 comes before 443. Cases below slice this list by position: the first seven
  // lines are Browser's six and "Idle -". A line added here shifts those slices.
  const std::vector<std::string> everything = {
      "Browser a_b.example:80 x12",
      "Browser CDN.news.example:443 x3",
      "Browser shop.example:443 x7",
      "Browser www.news.example:80 x20",
      "Browser www.news.example:443 x50",
      "Browser 198.51.100.7:8080 x1",
      "Idle -",
      "mail mail.example:993 x2",
      "mail news.example:443 x9",
  };
  const struct {
    const char* name;
    // An empty Query is a valid one: it reads every application, those without destinations
    // included.
    Query query;
    // Byte orders add both directions: Browser's rows come to 1000, 400, 70, 30 and 15, with
    // a_b.example last on its 5 and a NULL. Mail's come to 90 and 60, so Browser's sum puts it
    // ahead of mail, and Idle with nothing ends the list. In first-seen order an application
    // stands by its newest kept row: filtered to "news", mail's of 12-11 beats Browser's CDN of
    // 12-10, though unfiltered Browser leads with 12-14.
    std::vector<std::string> want;
  } cases[] = {
      {"everything, applications without destinations too", {}, everything},
      {"one application by name, ASCII case ignored",
       With({.app_ids = {}, .app_names = {"MAIL"}, .destination = {}}),
       {"mail mail.example:993 x2", "mail news.example:443 x9"}},
      {"by id and by name at once",
       With({.app_ids = {3}, .app_names = {"browser"}, .destination = {}}),
       {everything.begin(), everything.begin() + 7}},
      {"an id no application has", With({.app_ids = {9}, .app_names = {}, .destination = {}}), {}},
      {"a substring, ASCII case ignored, of names and registrable domains",
       Matching(Contains("NEWS.")),
       {"Browser CDN.news.example:443 x3", "Browser www.news.example:80 x20",
        "Browser www.news.example:443 x50", "mail news.example:443 x9"}},
      {"a substring of an address", Matching(Contains("198.51")), {"Browser 198.51.100.7:8080 x1"}},
      {"wildcards are taken literally", Matching(Contains("%")), {}},
      {"an underscore only matches itself",
       Matching(Contains("a_b")),
       {"Browser a_b.example:80 x12"}},
      {"an empty substring keeps everything", Matching(Contains("")), everything},
      {"a target: a registrable domain, ASCII case ignored",
       Matching(Target("News.Example")),
       {"Browser CDN.news.example:443 x3", "Browser www.news.example:80 x20",
        "Browser www.news.example:443 x50", "mail news.example:443 x9"}},
      {"a target is a whole name, never a part", Matching(Target("news")), {}},
      {"a target address",
       Matching(Target("192.0.2.2")),
       {"Browser CDN.news.example:443 x3", "Browser shop.example:443 x7"}},
      {"a target and an application",
       With({.app_ids = {2}, .app_names = {}, .destination = Target("news.example")}),
       {"mail news.example:443 x9"}},
      {"a pattern: the names below a name, not the name itself",
       Matching(Pattern("*.News.example")),
       {"Browser CDN.news.example:443 x3", "Browser www.news.example:80 x20",
        "Browser www.news.example:443 x50"}},
      {"a pattern: a registrable domain is every name of it",
       Matching(Pattern("news.example")),
       {"Browser CDN.news.example:443 x3", "Browser www.news.example:80 x20",
        "Browser www.news.example:443 x50", "mail news.example:443 x9"}},
      {"a pattern: a network",
       Matching(Pattern("192.0.2.0/31")),
       {"Browser www.news.example:80 x20", "Browser www.news.example:443 x50",
        "mail mail.example:993 x2"}},
      {"a pattern: a network and a new window",
       Matching(Pattern("192.0.2.0/24"), DestinationOrder::kFirstSeen,
                New("2026-12-10T00:00:00.000Z")),
       {"Browser shop.example:443 x7", "Browser CDN.news.example:443 x3"}},
      {"by bytes, most first: the applications by their bytes, one without any last",
       With({}, DestinationOrder::kBytes),
       {"Browser www.news.example:443 x50", "Browser shop.example:443 x7",
        "Browser www.news.example:80 x20", "Browser CDN.news.example:443 x3",
        "Browser 198.51.100.7:8080 x1", "Browser a_b.example:80 x12",
        "mail news.example:443 x9", "mail mail.example:993 x2", "Idle -"}},
      {"by first sighting: the applications by their newest",
       With({}, DestinationOrder::kFirstSeen),
       {"Browser 198.51.100.7:8080 x1", "Browser shop.example:443 x7",
        "Browser CDN.news.example:443 x3", "Browser www.news.example:443 x50",
        "Browser a_b.example:80 x12", "Browser www.news.example:80 x20", "mail news.example:443 x9",
        "mail mail.example:993 x2", "Idle -"}},
      {"new since a time",
       InventoryQuery(New("2026-12-10T00:00:00.000Z")),
       {"Browser 198.51.100.7:8080 x1", "Browser shop.example:443 x7",
        "Browser CDN.news.example:443 x3", "mail news.example:443 x9"}},
      {"new since a time and a filter: the applications by their newest kept",
       Matching(Contains("news"), DestinationOrder::kFirstSeen, New("2026-12-10T00:00:00.000Z")),
       {"mail news.example:443 x9", "Browser CDN.news.example:443 x3"}},
      {"new since a time, in the inventory's order",
       With({}, DestinationOrder::kName, New("2026-12-10T00:00:00.000Z")),
       {"Browser CDN.news.example:443 x3", "Browser shop.example:443 x7",
        "Browser 198.51.100.7:8080 x1", "mail news.example:443 x9"}},
      {"new targets: a registrable domain or address new to the application",
       InventoryQuery(New("2026-12-10T00:00:00.000Z", /*by_target=*/true)),
       {"Browser 198.51.100.7:8080 x1", "Browser shop.example:443 x7", "mail news.example:443 x9"}},
      {"seen since a time, with the counts of its days (the first day whole)",
       InventoryQuery({.kind = Window::Kind::kSeen, .start = "2026-12-13T12:00:00.000Z"}),
       {"Browser www.news.example:443 x15", "Browser 198.51.100.7:8080 x1"}},
      {"seen since a time, of an application without any",
       With({.app_ids = {}, .app_names = {"mail"}, .destination = {}}, DestinationOrder::kName,
            {.kind = Window::Kind::kSeen, .start = "2026-12-13T12:00:00.000Z"}),
       {}},
      {"a limit caps the destinations in all",
       With({}, DestinationOrder::kName, {}, 3),
       {everything.begin(), everything.begin() + 3}},
      {"a limit reaches into the next application",
       Matching(Target("news.example"), DestinationOrder::kName, {}, 4),
       {"Browser CDN.news.example:443 x3", "Browser www.news.example:80 x20",
        "Browser www.news.example:443 x50", "mail news.example:443 x9"}},
      {"a limit takes the first rows shown, in another order",
       With({}, DestinationOrder::kFirstSeen, New("2026-12-10T00:00:00.000Z"), 2),
       {"Browser 198.51.100.7:8080 x1", "Browser shop.example:443 x7"}},
      {"a limit in an order sorted after reading",
       With({}, DestinationOrder::kBytes, {}, 7),
       {"Browser www.news.example:443 x50", "Browser shop.example:443 x7",
        "Browser www.news.example:80 x20", "Browser CDN.news.example:443 x3",
        "Browser 198.51.100.7:8080 x1", "Browser a_b.example:80 x12", "mail news.example:443 x9"}},
      {"the first destinations of each application, in its order",
       Capped(With({}, DestinationOrder::kBytes), 2, 0),
       {"Browser www.news.example:443 x50", "Browser shop.example:443 x7",
        "mail news.example:443 x9", "mail mail.example:993 x2"}},
      {"the first applications, with or without destinations",
       Capped({}, 0, 2),
       {everything.begin(), everything.begin() + 7}},
      {"the first applications by their newest, then a limit in all",
       Capped(With({}, DestinationOrder::kFirstSeen, {}, 3), 2, 1),
       {"Browser 198.51.100.7:8080 x1", "Browser shop.example:443 x7"}},
      {"caps in a window",
       Capped(InventoryQuery(New("2026-12-10T00:00:00.000Z")), 1, 0),
       {"Browser 198.51.100.7:8080 x1", "mail news.example:443 x9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto apps = ReadApps(*store_, c.query);
    // Must be an ASSERT, as the next line dereferences the result. It ends the whole test, so the
    // cases after a failed read don't run, whereas a wrong answer lets them go on.
    ASSERT_TRUE(apps.has_value()) << apps.error().Message();
    EXPECT_EQ(Lines(*apps), c.want);
  }
}

// The parser needs no database, so this is a plain TEST without the fixture.
TEST(DomainPatternTest, KindsAndRefusals) {
  // The match holds a normalised text, not the one typed: names and IPv6 addresses come out in
  // lower case, "*.Example.org" loses its "*." to the kind kUnder, and "AS:4294967295" keeps just
  // the number.
  const struct {
    const char* text;
    // Left as {} in the refused cases, where it is not read.
    DestinationMatch::Kind kind;
    const char* match;  // the match's text; nullptr: the error below
    const char* error;
  } cases[] = {
      {"Mail.Example", DestinationMatch::Kind::kTarget, "mail.example", nullptr},
      {"localhost", DestinationMatch::Kind::kTarget, "localhost", nullptr},
      {"*.Example.org", DestinationMatch::Kind::kUnder, "example.org", nullptr},
      {"192.0.2.7", DestinationMatch::Kind::kTarget, "192.0.2.7", nullptr},
      {"2001:DB8::1", DestinationMatch::Kind::kTarget, "2001:db8::1", nullptr},
      {"10.0.0.0/8", DestinationMatch::Kind::kNetwork, "10.0.0.0/8", nullptr},
      {"2001:db8::/32", DestinationMatch::Kind::kNetwork, "2001:db8::/32", nullptr},
      {"::/128", DestinationMatch::Kind::kNetwork, "::/128", nullptr},
      {"as:64500", DestinationMatch::Kind::kASN, "64500", nullptr},
      {"AS:4294967295", DestinationMatch::Kind::kASN, "4294967295", nullptr},
      {"", {}, nullptr, "domain pattern \"\" is empty"},
      {"*.", {}, nullptr, "domain pattern \"*.\" is not a name, *.NAME, an address or a network"},
      {"*", {}, nullptr, "domain pattern \"*\" is not a name, *.NAME, an address or a network"},
      {"a.*.example",
       {},
       nullptr,
       "domain pattern \"a.*.example\" is not a name, *.NAME, an address or a network"},
      {"*.*.example",
       {},
       nullptr,
       "domain pattern \"*.*.example\" is not a name, *.NAME, an address or a network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto match = ParseDomainPattern(c.text);
    // A null match text marks a case that must be refused. The code and the whole message are
    // compared, so the message must quote the pattern as it was typed.
    if (c.match == nullptr) {
      ASSERT_FALSE(match.has_value());
      EXPECT_EQ(match.error().Code(), ErrorCode::kInvalidArgument);
      EXPECT_EQ(match.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(match.has_value()) << match.error().Message();
    EXPECT_EQ(match->kind, c.kind);
    EXPECT_EQ(match->text, c.match);
  }
  // The prefix alone picks this message, whatever follows it. The number must be plain digits from
  // 1 to 4294967295, the largest 32-bit value: a sign, a space or a fraction is refused, and so is
  // one more than the top. The last text has the value 1 but eleven digits, one more than the top
  // value has, and is refused too.
  for (const char* text : {"as:", "as:0", "as:x", "as:-1", "as:+5", "as:4294967296", "as: 5",
                           "as:5.5", "as:00000000001"}) {
    const auto match = ParseDomainPattern(text);
    ASSERT_FALSE(match.has_value()) << text;
    EXPECT_EQ(match.error().Message(),
              fmt::format("domain pattern \"{}\" is not an autonomous system as:NUMBER (1 to "
                          "4294967295)",
                          text));
  }
  constexpr const char* kNotANetwork =
      "is not a network ADDRESS/BITS (up to 32 bits for IPv4, 128 for IPv6)";
  // A slash makes the text a network, so "example.org/8" gets this message and not the one about
  // names. The bits are tried just past each family's end (33 and 129), missing, signed, spaced,
  // doubled and zero-padded, and the address with three parts or none.
  for (const char* text :
       {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/8/8", "10.0.0/8",
        "example.org/8", "10.0.0.0/0008", "10.0.0.0/ 8", "/8"}) {
    const auto match = ParseDomainPattern(text);
    ASSERT_FALSE(match.has_value()) << text;
    EXPECT_EQ(match.error().Message(), fmt::format("domain pattern \"{}\" {}", text, kNotANetwork));
  }
}

// The destination filter narrows the destinations, not the processes: both of Browser's are listed
// although a single destination is kept.
TEST_F(QueryTest, ApplicationsComeWithTheirProcesses) {
  const auto apps = ReadApps(
      *store_, With({.app_ids = {1}, .app_names = {}, .destination = Target("shop.example")}));
  ASSERT_TRUE(apps.has_value()) << apps.error().Message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].processes, (std::vector<std::string>{"browser", "helper"}));
  // The helper process has a NULL path, which adds no entry, so this list can be shorter than the
  // processes and must not be paired with them by index.
  EXPECT_EQ((*apps)[0].executables, (std::vector<std::string>{"/usr/bin/browser"}));
}

// The store's filter and the client-side one (Keeps), and the orders of the statements and
// of SortDestinations, agree: rows read elsewhere as the same records answer a query alike.
TEST_F(QueryTest, ClientSideRulesAgreeWithTheStatements) {
  // Read once without a filter; the client-side half of each comparison below starts from these
  // rows.
  const std::vector<AppRow> all = ReadApps(*store_, {}).value();
  // The matches are chosen where SQL and C++ could easily differ: LIKE's wildcards as plain text,
  // a suffix that is no whole label ("*.xample"), a prefix that ends inside a byte (/7), an
  // IPv4-mapped network and networks of everything. What each keeps is not stated here, just that
  // both sides keep the same.
  for (const DestinationMatch& match : {Contains("NEWS"),
                                        Contains("a_b"),
                                        Contains("_"),
                                        Contains("%"),
                                        Contains("192.0.2."),
                                        Target("News.Example"),
                                        Target("www.news.example"),
                                        Target("192.0.2.1"),
                                        Target("example"),
                                        Pattern("*.example"),
                                        Pattern("*.NEWS.example"),
                                        Pattern("*.a_b.example"),
                                        Pattern("*.xample"),
                                        Pattern("192.0.2.0/30"),
                                        Pattern("192.0.2.2/32"),
                                        Pattern("::ffff:192.0.2.0/126"),
                                        Pattern("0.0.0.0/0"),
                                        Pattern("198.0.0.0/7"),
                                        Pattern("2001:db8::/32"),
                                        Pattern("::/0")}) {
    // Twenty matches in six orders make 120 comparisons, so a rule that is wrong in one pairing is
    // named by the trace below.
    for (const DestinationOrder order :
         {DestinationOrder::kName, DestinationOrder::kDomain, DestinationOrder::kBytes,
          DestinationOrder::kCount, DestinationOrder::kLastSeen, DestinationOrder::kFirstSeen}) {
      SCOPED_TRACE(fmt::format("{} {} order {}", static_cast<int>(match.kind), match.text,
                               static_cast<int>(order)));
      std::vector<AppRow> kept;
      // A copy on purpose: its destinations are erased and reordered, and `all` must stay whole
      // for the next round.
      for (AppRow app : all) {
        std::erase_if(app.destinations, [&](const Destination& d) { return !Keeps(match, d); });
        // Turned round first, so that only the sort can put them into the order.
        std::reverse(app.destinations.begin(), app.destinations.end());
        SortDestinations(app.destinations, order);
        // An application left without destinations is dropped, as a filtered read drops it;
        // otherwise Idle would show up here as "Idle -".
        if (!app.destinations.empty()) kept.push_back(std::move(app));
      }
      // Sorting the destinations is not enough, since the applications' own order depends on the
      // query's order as well.
      ArrangeApps(kept, order, {});
      const auto read = ReadApps(*store_, Matching(match, order));
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      EXPECT_EQ(Lines(*read), Lines(kept));
    }
  }
  // Sets no more than the sorting and the filter below look at; such a row has no destinations.
  const auto app = [](std::int64_t id, std::string name, std::string host) {
    AppRow row;
    row.app_id = id;
    row.name = std::move(name);
    row.host = std::move(host);
    return row;
  };
  std::vector<AppRow> apps = {app(1, "b", "h2"), app(2, "B", "h1"), app(3, "a", "h9")};
  // The ids show which rules applied. Ignoring case puts "a" first and ties "b" with "B", and the
  // host then puts h1 before h2: 3, 2, 1. A case-sensitive sort would begin with "B", id 2, and
  // ties left as they came would give 3, 1, 2.
  SortApps(apps);
  EXPECT_EQ((std::vector<std::int64_t>{apps[0].app_id, apps[1].app_id, apps[2].app_id}),
            (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_TRUE(
      Keeps(Filter{.app_ids = {}, .app_names = {"MAIL"}, .destination = {}}, app(7, "mail", "")));
  // Neither part fits: the id is 7, not 1, and a name must match as a whole, so "mai" is not
  // enough for "mail".
  EXPECT_FALSE(
      Keeps(Filter{.app_ids = {1}, .app_names = {"mai"}, .destination = {}}, app(7, "mail", "")));
}

// An autonomous system keeps the rows of its addresses, as the owners were stored.
TEST_F(QueryTest, AnAutonomousSystemKeepsItsAddresses) {
  // Endpoint 2 serves Browser's CDN and shop rows and endpoint 5 mail's news.example. Endpoint 1
  // gets another number, so that an owner which is set but different is shown to be left out.
  MustExec(*store_, "UPDATE endpoint SET asn = 64500 WHERE endpoint_id IN (2, 5); "
                    "UPDATE endpoint SET asn = 64501 WHERE endpoint_id = 1");
  const auto read = ReadApps(*store_, Matching(Pattern("as:64500"), DestinationOrder::kCount));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // By observations: Browser's ten before mail's nine.
  EXPECT_EQ(Lines(*read), (std::vector<std::string>{"Browser shop.example:443 x7",
                                                    "Browser CDN.news.example:443 x3",
                                                    "mail news.example:443 x9"}));
  // A number that owns no stored address is no error; it gives an empty answer.
  const auto none = ReadApps(*store_, Matching(Pattern("as:64999")));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(Lines(*none), std::vector<std::string>());
  // The client-side rule reads the number from the destination itself, so no other field is needed
  // here.
  Destination owned;
  owned.asn = 64500;
  EXPECT_TRUE(Keeps(Pattern("as:64500"), owned));
  EXPECT_FALSE(Keeps(Pattern("as:64501"), owned));
  // A destination without a known owner belongs to no autonomous system.
  EXPECT_FALSE(Keeps(Pattern("as:64500"), Destination{}));
}

// The words naming applications become the ids of every application they name, by name in
// any case or by id; a word that names none is refused by name.
TEST_F(QueryTest, NamedApplicationsResolveToTheirIds) {
  // A second application whose name differs from "mail" just in case, so that one word has two ids
  // to give.
  MustExec(*store_,
           "INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen) "
           "VALUES (4, 'k4', 'MAIL', 'linux', 't', 't')");
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> want;  // empty: the error below
    const char* error;
  } cases[] = {
      {"a name in any case: every application of it", {"Mail"}, {}, {2, 4}, nullptr},
      {"a decimal word is an id too", {"3", "browser"}, {}, {3, 1}, nullptr},
      {"ids and names, each once", {"idle"}, {3, 1}, {3, 1}, nullptr},
      {"an unknown name", {"mail", "nosuch"}, {}, {}, "no application \"nosuch\" in the inventory"},
      {"an unknown id", {}, {99}, {}, "no application \"99\" in the inventory"},
      {"a number that is no id", {"-1"}, {}, {}, "no application \"-1\" in the inventory"},
  };
  // The ids come out in the order of the request, given ids first and then the words, not sorted:
  // "3" and "browser" give 3, 1. An id reached twice stays once, at its first place: ids 3, 1 with
  // "idle" give 3, 1. A word such as "-1" that is neither a name nor an id is refused like an
  // unknown name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination filter is passed along to show that resolving the applications doesn't lose
    // it.
    const auto resolved = ResolveApps(
        *store_, {.app_ids = c.ids, .app_names = c.names, .destination = Pattern("*.example")});
    if (c.error != nullptr) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().Message(), c.error);
      EXPECT_EQ(resolved.error().Code(), ErrorCode::kNotFound);
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
    EXPECT_EQ(resolved->app_ids, c.want);
    // The names are used up: what they stood for is now in app_ids, the form that paged reads of a
    // single application require.
    EXPECT_EQ(resolved->app_names, std::vector<std::string>());
    EXPECT_TRUE(resolved->destination.has_value());
  }
  // The resolved ids reach the statements of a window too.
  Query query = InventoryQuery(New("2026-12-10T00:00:00.000Z"));
  // "mail" becomes 2 and 4 here. Application 4 has no destinations and so no line in a window, and
  // of application 2's rows news.example of 12-11 is new while mail.example of 12-09 is not.
  query.filter = ResolveApps(*store_, {.app_ids = {}, .app_names = {"mail"}, .destination = {}})
                     .value();
  const auto read = ReadApps(*store_, query);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(Lines(*read), (std::vector<std::string>{"mail news.example:443 x9"}));
}

// Pages of `query` walked from the first by their next links and from the last by their
// previous ones: each walk must meet every row once, in order, the one forwards and the
// other backwards.
struct Walk {
  std::vector<std::string> forwards, backwards;
  // No real count is -1, so a walk that never got a page can't match the expected total.
  std::int64_t total = -1;
};

// Changes the cursor in its own copy of the query, leaving filter, order, window and limit the
// same from page to page, as the links need.
Walk WalkPages(Store& store, Query query) {
  Walk walk;
  // A bound against links that never end: the rows here need at most eight pages of one, so a loop
  // would show up as repeated rows instead of hanging the test.
  for (int pages = 0; pages < 20; ++pages) {
    const auto page = ReadPage(store, query);
    // An EXPECT, because ASSERT macros return without a value and can't be used in a function that
    // returns a Walk; the break below does the stopping.
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (!page) break;
    walk.total = page->total;
    for (const AppDestination& r : page->rows) walk.forwards.push_back(Name(r.destination));
    if (!page->links.next) break;
    query.page.cursor = page->links.next;
  }
  // The side "before" with no row named means before the end, which is the last page.
  query.page.cursor = PageCursor{PageCursor::Side::kBefore, {}};
  for (int pages = 0; pages < 20; ++pages) {
    const auto page = ReadPage(store, query);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (!page) break;
    // Rows within a page are in forward order in this direction too, so they are taken from the
    // back and put in front. A page of b, c puts in c, then b before it; the page before it, with
    // a, then gives a, b, c. The result can be compared with the same list as the forward walk.
    for (auto it = page->rows.rbegin(); it != page->rows.rend(); ++it) {
      walk.backwards.insert(walk.backwards.begin(), Name(it->destination));
    }
    if (!page->links.prev) break;
    query.page.cursor = page->links.prev;
  }
  return walk;
}

// The cases with more than one application use the first-seen order; the other orders are asked of
// a single id, since a page in those orders is one application's.
TEST_F(QueryTest, PageWalksBothWaysMeetEveryRowOnce) {
  const struct {
    const char* name;
    Query query;
  } cases[] = {
      {"by name",
       With({.app_ids = {1}, .app_names = {}, .destination = {}}, DestinationOrder::kName)},
      {"by domain, filtered",
       With({.app_ids = {1}, .app_names = {}, .destination = Contains("example")},
            DestinationOrder::kDomain)},
      {"by bytes",
       With({.app_ids = {1}, .app_names = {}, .destination = {}}, DestinationOrder::kBytes)},
      {"by count, filtered by address",
       With({.app_ids = {1}, .app_names = {}, .destination = Contains("192.0.2")},
            DestinationOrder::kCount)},
      {"by last sighting",
       With({.app_ids = {1}, .app_names = {}, .destination = {}}, DestinationOrder::kLastSeen)},
      {"one application's new ones",
       With({.app_ids = {1}, .app_names = {}, .destination = {}}, DestinationOrder::kName,
            New("2026-12-10T00:00:00.000Z"))},
      {"every application's, newest first", With({}, DestinationOrder::kFirstSeen)},
      {"every application's new ones, filtered",
       Matching(Contains("news"), DestinationOrder::kFirstSeen, New("2026-12-01T00:00:00.000Z"))},
      {"a network, by bytes",
       With({.app_ids = {1}, .app_names = {}, .destination = Pattern("192.0.2.0/30")},
            DestinationOrder::kBytes)},
      {"two applications' by target",
       With({.app_ids = {1, 2}, .app_names = {}, .destination = Target("news.example")},
            DestinationOrder::kFirstSeen)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole answer, read as whole applications and put in one list in the order.
    Query whole = c.query;
    // Drops the page settings, so the expected rows come from an unpaged read.
    whole.page = {};
    std::vector<Destination> rows;
    const std::vector<AppRow> apps = ReadApps(*store_, whole).value();
    for (const AppRow& app : apps) {
      rows.insert(rows.end(), app.destinations.begin(), app.destinations.end());
    }
    // ReadApps groups by application, while a page is one list. Newest first, mail's news.example
    // of 12-11 belongs between Browser's shop.example of 12-12 and CDN of 12-10, so the joined
    // rows must be sorted again.
    SortDestinations(rows, c.query.order);
    std::vector<std::string> want;
    for (const Destination& d : rows) want.push_back(Name(d));
    // Two empty walks would equal an empty list, so a case that matches nothing must fail here.
    ASSERT_FALSE(want.empty());
    // One row a page tests a link at every row, 2 and 3 put page borders in different places, and
    // 100 fits everything on a single page.
    for (const std::int64_t limit : {1, 2, 3, 100}) {
      SCOPED_TRACE(limit);
      Query query = c.query;
      query.page.limit = limit;
      const Walk walk = WalkPages(*store_, query);
      EXPECT_EQ(walk.forwards, want);
      EXPECT_EQ(walk.backwards, want);
      // The total counts the whole answer, whatever the limit.
      EXPECT_EQ(walk.total, static_cast<std::int64_t>(want.size()));
    }
  }
}

TEST_F(QueryTest, PagesByOffsetCarryTheirApplication) {
  Query query =
      With({.app_ids = {1}, .app_names = {}, .destination = {}}, DestinationOrder::kBytes);
  // In byte order Browser's rows are 1000, 400, 70, 30, 15 and 5. Skipping one and taking two
  // gives the 400 and the 70, with one row before them and three after, which is why both links
  // must be there.
  query.page = {.limit = 2, .cursor = {}, .offset = 1, .known_total = {}, .per_app = 0, .apps = 0};
  const DestinationPage page = ReadPage(*store_, query).value();
  EXPECT_TRUE(page.found);
  EXPECT_EQ(page.total, 6);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(Name(page.rows[0].destination), "shop.example:443");
  EXPECT_EQ(Name(page.rows[1].destination), "www.news.example:80");
  EXPECT_EQ(page.rows[0].app_id, 1);
  EXPECT_EQ(page.rows[0].app_name, "Browser");
  EXPECT_TRUE(page.links.prev.has_value());
  EXPECT_TRUE(page.links.next.has_value());
  // A page of one application carries its processes as well, so the caller needs no second read
  // for them.
  EXPECT_EQ(page.processes, (std::vector<std::string>{"browser", "helper"}));
  EXPECT_EQ(page.executables, (std::vector<std::string>{"/usr/bin/browser"}));

  query.filter.app_ids = {9};
  const DestinationPage missing = ReadPage(*store_, query).value();
  // An id that no application has is an answer with found unset, not an error.
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.rows.empty());

  // A count the caller knows is taken as it is.
  Query fresh = InventoryQuery(New("2026-12-10T00:00:00.000Z"));
  // The true count would be 4, three new rows of Browser's and one of mail's. 42 can't come from
  // counting, so seeing it again proves that the given total was used.
  fresh.page = {.limit = 1, .cursor = {}, .offset = 0, .known_total = 42, .per_app = 0, .apps = 0};
  const DestinationPage known = ReadPage(*store_, fresh).value();
  EXPECT_EQ(known.total, 42);
  EXPECT_EQ(known.rows.size(), 1u);
}

TEST_F(QueryTest, QueriesNoReadAnswersAreRefused) {
  const Filter one_app{.app_ids = {1}, .app_names = {}, .destination = {}};
  // With leaves the limit at 0, which a whole read takes as "no limit" and a page does not accept.
  Query no_limit = With(one_app);
  Query seen = With(one_app, DestinationOrder::kName,
                    {.kind = Window::Kind::kSeen, .start = "2026-12-13T00:00:00.000Z"}, 10);
  // This and the queries around it carry a limit of 10, so that the missing limit is not what gets
  // them refused.
  Query two_apps = With({.app_ids = {1, 2}, .app_names = {}, .destination = {}},
                        DestinationOrder::kBytes, {}, 10);
  // A name is not enough even where one application bears it; ResolveApps has to turn it into an
  // id first.
  Query by_name = With({.app_ids = {}, .app_names = {"mail"}, .destination = {}},
                       DestinationOrder::kFirstSeen, {}, 10);
  const struct {
    const char* name;
    Query query;
    const char* error;
  } pages[] = {
      {"no limit", no_limit, "a page of destinations needs a limit"},
      {"a seen window", seen,
       "a page of destinations has no seen-since window: ask for whole applications"},
      {"two applications in an application's order", two_apps,
       "a page of destinations in this order is one application's, by id"},
      {"an application by name", by_name,
       "a page of destinations in this order is one application's, by id"},
      {"caps per application", Capped(With(one_app, DestinationOrder::kName, {}, 10), 1, 0),
       "a page of destinations is one list: no caps per application"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    const auto page = ReadPage(*store_, c.query);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(page.error().Message(), c.error);
    // PageSql gets no store and must refuse with the same words, so the rules are judged from the
    // query alone.
    const auto sql = PageSql(c.query);
    ASSERT_FALSE(sql.has_value());
    EXPECT_EQ(sql.error().Message(), c.error);
  }

  Query offset;
  offset.page.offset = 1;
  Query cursor;
  cursor.page.cursor = PageCursor{PageCursor::Side::kAfter, {}};
  // Everything else in these two queries is at its default, so the offset or the cursor must be
  // the cause of the refusal.
  for (const Query& q : {offset, cursor}) {
    const auto apps = ReadApps(*store_, q);
    ASSERT_FALSE(apps.has_value());
    EXPECT_EQ(apps.error().Message(),
              "a read of whole applications starts at the first: no cursor or offset");
  }
  // Each query departs from a plain inventory read by a window, a filter, a limit, a cap or an
  // order. An application filter is not among them, as a cursor does accept one.
  for (const Query& q :
       {InventoryQuery(New("2026-12-10T00:00:00.000Z")), Matching(Contains("x")),
        With({}, DestinationOrder::kName, {}, 5), Capped({}, 1, 0), Capped({}, 0, 1),
        With({}, DestinationOrder::kBytes)}) {
    const auto opened = AppCursor::Open(*store_, q);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(),
              "a cursor reads whole applications in the inventory's order: no window, "
              "destination filter or limit");
  }
}

TEST_F(QueryTest, CursorAnswersAsTheWholeRead) {
  // Tried with every application, and with ids 2 and 3, where the cursor must skip Browser.
  for (const Filter& filter :
       {Filter{}, Filter{.app_ids = {2, 3}, .app_names = {}, .destination = {}}}) {
    auto cursor = AppCursor::Open(*store_, With(filter));
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    std::vector<AppRow> apps;
    // Three applications and the empty end take four calls; ten keeps a cursor that never ends
    // from hanging the test.
    for (int i = 0; i < 10; ++i) {
      auto next = (*cursor)->Next();
      ASSERT_TRUE(next.has_value()) << next.error().Message();
      // Two layers: the outer one tells whether the read worked, the inner one is empty once there
      // are no more applications.
      if (!*next) break;
      apps.push_back(std::move(**next));
    }
    const std::vector<AppRow> whole = ReadApps(*store_, With(filter)).value();
    EXPECT_EQ(Lines(apps), Lines(whole));
    ASSERT_EQ(apps.size(), whole.size());
    // Lines shows no processes, so they are compared apart; the size check above keeps the index
    // in range for both lists.
    for (std::size_t i = 0; i < apps.size(); ++i) EXPECT_EQ(apps[i].processes, whole[i].processes);
  }
}

TEST_F(QueryTest, CursorKeepsTiesInTheOrderTheyWereMadeAndGivesItsReaderBack) {
  // Names equal but for ASCII case, on one port: rows made later come later, whatever their
  // address or name; the address-only rows last.
  MustExec(*store_, R"sql(
    INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
      VALUES (7, 'Tie.example', 'tie.example', 't', 't'), (8, 'tie.EXAMPLE', 'tie.example', 't', 't');
    INSERT INTO app_endpoint_usage (usage_id, app_id, domain_id, endpoint_id, remote_port,
        l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, last_aggregated_at)
      VALUES (20, 3, 8, 5, 443, 'tcp', 5, 't', 't', 1, 'x'), (21, 3, 7, 1, 443, 'tcp', 5, 't', 't', 2, 'x'),
             (22, 3, NULL, 4, 443, 'tcp', 1, 't', 't', 3, 'x'), (23, 3, 8, 2, 443, 'udp', 5, 't', 't', 4, 'x'),
             (24, 3, NULL, 1, 443, 'tcp', 1, 't', 't', 5, 'x');
  )sql");
  {
    // The enclosing block matters: the cursor must be destroyed, and its reader given back, before
    // the cache size is looked at below.
    auto cursor = AppCursor::Open(
        *store_, With({.app_ids = {3}, .app_names = {}, .destination = {}}), 32 * 1024);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    auto idle = (*cursor)->Next();
    ASSERT_TRUE(idle.has_value() && idle->has_value());
    // The counts tell the rows apart, as two of them have the same name. Rows 20, 21 and 23 tie on
    // domain and port and stay in that order, giving x1, x2, x4, although 20 has the highest
    // address. The address-only rows 22 and 24 follow as x3, x5; ordered by address they would be
    // the other way round.
    EXPECT_EQ(Lines({**idle}),
              (std::vector<std::string>{"Idle tie.EXAMPLE:443 x1", "Idle Tie.example:443 x2",
                                        "Idle tie.EXAMPLE:443 x4", "Idle 192.0.2.3:443 x3",
                                        "Idle 192.0.2.1:443 x5"}));
  }
  // The cursor's larger page cache does not stay with the reader it returned to the pool.
  const Conn reader = store_->AcquireReader();
  Statement size = Statement::Prepare(reader.Db(), "PRAGMA cache_size").value();
  ASSERT_TRUE(size.Step().value());
  // SQLite reads a negative cache size as KiB, so this is 8 MiB, and not the 32 * 1024 the cursor
  // asked for.
  EXPECT_EQ(size.ColumnInt64(0), -8192);
}

// The window marks what is new in a summary but doesn't narrow the rest: Browser still counts all
// six destinations, three of them new.
TEST_F(QueryTest, SummariesFollowTheFilterAndTheNewWindow) {
  Query query = With({.app_ids = {}, .app_names = {"browser", "mail"}, .destination = {}},
                     DestinationOrder::kName, New("2026-12-10T00:00:00.000Z"));
  // Bounds the days listed, apart from the window. Browser has four day rows from this day on, but
  // over two dates, so two days; mail's single day row is of 12-09 and falls before it.
  query.days_from = "2026-12-13";
  const std::vector<AppSummary> apps = ReadAppSummaries(*store_, query).value();
  std::vector<std::string> lines;
  for (const AppSummary& a : apps) {
    lines.push_back(fmt::format("{} {} new {} last {} days {}", a.name, a.destinations,
                                a.new_destinations, a.last_seen, a.days.size()));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Browser 6 new 3 last 2026-12-14T23:30:00.000Z days 2",
                       "mail 2 new 1 last 2026-12-11T01:00:00.000Z days 0",
                   }));
  // Without a new window nothing is new.
  query.window = {};
  const std::vector<AppSummary> none = ReadAppSummaries(*store_, query).value();
  for (const AppSummary& a : none) {
    EXPECT_EQ(a.new_destinations, 0) << a.name;
  }
}

}  // namespace
}  // namespace vantrel::store
