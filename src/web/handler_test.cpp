/*
 * Runs the router behind its guards on a real loopback socket and compares whole answers with what
 * the export writers make of the same database. The fixture opens a new database, starts a server
 * on a thread of its own and stops it after the test; a test fills the tables with Seed or its own
 * SQL, sends raw request heads through Get or Fetch, and checks status, headers and body. Two
 * tests at the end call the host guard's functions directly, without a server.
 */
#include "web/handler.h"
#include "web/host_guard.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/store_testing.h"
#include "web/web_testing.h"

namespace vantrel::web {
namespace {

using namespace std::chrono_literals;
using store::testing::MustExec;
using store::testing::TempDir;
using testing::Answer;
using testing::Fetch;

// Two applications: Editor with two names under example.org on 443/tcp (one entry when
// grouped), and curl with a name holding "<" and ">" plus an address-only row.
constexpr const char* kSeed = R"sql(
  INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen) VALUES
    (1, 'bundle:org.sample.editor', 'Editor', 'org.sample.editor', 'linux', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (2, 'name:curl', 'curl', NULL, 'linux', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
  INSERT INTO process(app_id, process_name, first_seen, last_seen) VALUES
    (1, 'editor', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (2, 'curl', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
  INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES
    (1, '192.0.2.10', 4, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (2, '192.0.2.11', 4, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (3, '2001:db8::1', 6, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
  INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES
    (1, 'api.example.org', 'example.org', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (2, 'cdn.example.org', 'example.org', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
    (3, 'x<b>y.example.net', 'example.net', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
  INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
      first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at) VALUES
    (1, 1, 1, 443, 'tcp', 5, '2024-05-01T09:00:00.000Z', '2024-05-01T09:30:00.125Z', 3, 100, 2000, '2024-05-01T09:31:00.000Z'),
    (1, 2, 2, 443, 'tcp', 3, '2024-05-01T08:00:00.000Z', '2024-05-01T09:10:00.000Z', 2, 50, 700, '2024-05-01T09:31:00.000Z'),
    (2, 3, 3, 443, 'udp', 3, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z', 1, NULL, NULL, '2024-05-01T09:31:00.000Z'),
    (2, NULL, 1, 80, 'tcp', 1, '2024-05-01T09:00:00.000Z', '2024-05-01T09:05:00.000Z', 4, 10, 10, '2024-05-01T09:31:00.000Z');
)sql";

// Gives a test its own database file and a running server. The tables start empty, and rows may be
// added while the server runs, because the routes read the store when a request arrives.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_ / "v.db");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    // Put together as `serve` does.
    auto server = HTTPServer::Listen("127.0.0.1:0",
                                     Harden(RequireLoopbackHost("127.0.0.1:0", Handler(*store_))));
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
    // number is known only afterwards, from Port().
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    // Serve blocks until the server is shut down, so it needs its own thread. With the default
    // launch policy the call could be deferred until get(), and no request would be answered.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    // Must come before get(), which waits for Serve to return. The result of Serve is then checked
    // too, so a serving error fails the test even when the answers looked right.
    server_->Shutdown(0ms);
    ASSERT_TRUE(serving_.get().has_value());
  }

  // Not part of SetUp, so that a test can also look at an empty database or bring broken tables.
  void Seed() { MustExec(*store_, kSeed); }
  // `target` goes into the request line as it stands, with no escaping, so a query such as
  // ?group=%31 reaches the server still encoded.
  Answer Get(const std::string& target, const std::string& method = "GET") {
    return Fetch(server_->Port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(server_->Port()));
  }
  // What a writer makes of the stored inventory, plain or grouped.
  std::string Expected(Status (*writer)(std::ostream&, const std::vector<report::ExportApp>&), bool group) {
    // EXPECT and not ASSERT, here and in ExpectedInventory: a fatal assertion returns without a
    // value, which a function returning a string cannot do.
    auto rows = store::ReadApps(*store_, {});
    EXPECT_TRUE(rows.has_value());
    std::ostringstream out;
    EXPECT_TRUE(writer(out, report::ToExport(*rows, group)).has_value());
    return out.str();
  }
  // The compact form has no writer to pass to Expected, so it is serialized here from the same
  // export list, and the newline that ends the answer is added by hand.
  std::string ExpectedInventory(bool group) {
    auto rows = store::ReadApps(*store_, {});
    EXPECT_TRUE(rows.has_value());
    return *json::Serialize(report::ToJSON(report::ToExport(*rows, group)), json::Layout::kCompact) + "\n";
  }

  // The order of these members matters, since they are destroyed from the last to the first: the
  // server goes before the store its handler refers to, and the store before the directory holding
  // its file.
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<HTTPServer> server_;
  std::future<Status> serving_;
};

TEST_F(HandlerTest, EmptyDatabase) {
  const Answer stats = Get("/api/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.H("Content-Type"), "application/json");
  EXPECT_EQ(stats.body, "{\"Apps\":0,\"Processes\":0,\"Endpoints\":0,\"Domains\":0,\"Flows\":0,\"Usage\":0}\n");
  const Answer inventory = Get("/api/inventory");
  EXPECT_EQ(inventory.status, 200);
  EXPECT_EQ(inventory.H("Content-Type"), "application/json");
  // With no application the cursor ends at once, so the document is only what starting and
  // finishing it writes: an empty array and its newline.
  EXPECT_EQ(inventory.body, "[]\n");
}

TEST_F(HandlerTest, StatsCountTheTables) {
  Seed();
  // The counts are the rows of kSeed: 2 applications, 2 processes, 3 endpoints, 3 domains, 4 usage
  // rows and no flows. The group parameter is passed to show that this route ignores it; grouping
  // would not change a row count.
  EXPECT_EQ(Get("/api/stats?group=1").body,
            "{\"Apps\":2,\"Processes\":2,\"Endpoints\":3,\"Domains\":3,\"Flows\":0,\"Usage\":4}\n");
}

TEST_F(HandlerTest, OnlyTheFirstGroupValueAndOnlyExactlyOneGroups) {
  Seed();
  const std::string plain = ExpectedInventory(false), grouped = ExpectedInventory(true);
  // Guards the table below: if grouping left the seed unchanged, its cases would pass whatever the
  // handler did. The two names under example.org make the difference.
  ASSERT_NE(plain, grouped);
  // The value is compared after decoding: %31 is "1" and groups, while 1%20 is "1" with a space
  // and does not. The name is case-sensitive, so Group is another parameter, and an unrelated x=1
  // before it does no harm. Of two values the first decides, so 1 then 0 groups and 0 then 1 does
  // not.
  const struct {
    const char* query;
    bool groups;
  } cases[] = {
      {"", false},           {"?group=1", true},         {"?group=true", false},
      {"?group=0", false},   {"?group=1&group=0", true}, {"?group=0&group=1", false},
      {"?group=", false},    {"?group", false},          {"?group=01", false},
      {"?group=1%20", false},  {"?x=1&group=1", true},     {"?group=%31", true},
      {"?Group=1", false},   {"?group=2", false},
  };
  for (const auto& c : cases) {
    const Answer a = Get(std::string("/api/inventory") + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, c.groups ? grouped : plain) << c.query;
  }
}

TEST_F(HandlerTest, DownloadsAreAttachmentsInTheirFormat) {
  Seed();
  // The JSON and CSV targets run plain and grouped. The first Markdown row uses group=true instead
  // of no query, so it also shows that a near miss leaves a download ungrouped.
  const struct {
    const char* target;
    const char* type;
    const char* filename;
    Status (*writer)(std::ostream&, const std::vector<report::ExportApp>&);
    bool group;
  } cases[] = {
      {"/export.json", "application/json", "vantrel.json", report::WriteJSON, false},
      {"/export.json?group=1", "application/json", "vantrel.json", report::WriteJSON, true},
      {"/export.csv", "text/csv", "vantrel.csv", report::WriteCSV, false},
      {"/export.csv?group=1", "text/csv", "vantrel.csv", report::WriteCSV, true},
      {"/export.md?group=true", "text/markdown", "vantrel.md", report::WriteMarkdown, false},
      {"/export.md?group=1", "text/markdown", "vantrel.md", report::WriteMarkdown, true},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.H("Content-Type"), c.type) << c.target;
    EXPECT_EQ(a.H("Content-Disposition"), std::string("attachment; filename=\"") + c.filename + "\"")
        << c.target;
    EXPECT_EQ(a.body, Expected(c.writer, c.group)) << c.target;
  }
}

// Written one application at a time, a document of many applications (with and without
// destinations) is the same as written whole, in every format and grouping.
TEST_F(HandlerTest, StreamedDocumentsMatchTheWholeOnes) {
  Seed();
  // Ids 10 to 400 stay clear of the seed's 1 and 2. Names follow i * 7 % 400, so their order
  // differs from that of the ids: 10 gives "app 70", but 58 gives "app 6". Multiples of 4 get no
  // usage row, which makes applications without destinations. The others vary by remainder: 10
  // uses domain 2, endpoint 2 and port 443, 11 uses domain 3, endpoint 3 and port 444, and 15 has
  // no domain.
  MustExec(*store_, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
    INSERT INTO application(app_id, identity_key, name, platform, first_seen, last_seen)
      SELECT i, 'name:a' || i, 'app ' || (i * 7 % 400), 'linux', 'x', 'x' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
    INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at)
      SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 1 + i % 3 END, 1 + i % 3, 443 + i % 2, 'tcp',
             '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z', i, i, i, 'x'
      FROM n WHERE i % 4 != 0;
  )sql");
  const struct {
    const char* target;
    Status (*writer)(std::ostream&, const std::vector<report::ExportApp>&);
    bool group;
  } cases[] = {
      {"/export.json", report::WriteJSON, false},
      {"/export.json?group=1", report::WriteJSON, true},
      {"/export.csv", report::WriteCSV, false},
      {"/export.md?group=1", report::WriteMarkdown, true},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    // The length is unknown when the headers go out, so the body has to be chunked. This also
    // shows that the answer really was streamed and not collected first.
    EXPECT_EQ(a.H("Transfer-Encoding"), "chunked") << c.target;
    const std::string want = Expected(c.writer, c.group);
    EXPECT_GT(want.size(), 30000u);  // many chunks
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not two documents of
    // more than 30000 bytes.
    EXPECT_TRUE(a.body == want) << c.target << ": " << a.body.size() << " bytes, want "
                                << want.size();
  }
  // Stands outside the table because its expected text comes from ExpectedInventory and not from a
  // writer.
  EXPECT_TRUE(Get("/api/inventory?group=1").body == ExpectedInventory(true));
}

TEST_F(HandlerTest, EveryMethodIsAnsweredAlike) {
  Seed();
  // One target for each kind of answer: a small JSON body, a streamed one, a download, the page
  // and a 404.
  for (const char* target : {"/api/stats", "/api/inventory?group=1", "/export.csv", "/", "/missing.js"}) {
    const Answer get = Get(target);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
      const Answer other = Get(target, method);
      EXPECT_EQ(other.status, get.status) << method << " " << target;
      // Compares the whole header map, so a header added or dropped for a single method fails too.
      EXPECT_EQ(other.headers, get.headers) << method << " " << target;
      EXPECT_EQ(other.body, get.body) << method << " " << target;
    }
    const Answer head = Get(target, "HEAD");
    EXPECT_EQ(head.status, get.status) << target;
    // HEAD must announce just what GET does, even for the streamed targets, and leave out only the
    // body.
    EXPECT_EQ(head.headers, get.headers) << target;
    EXPECT_EQ(head.body, "") << target;
  }
}

TEST_F(HandlerTest, StaticFiles) {
  const Answer page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.H("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>vantrel \u2014 application network inventory</title>"), std::string::npos);

  const Answer index = Get("/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.H("Location"), "./");

  // Near misses of real paths: a trailing slash, another letter case, a folder in front, a
  // shortened ending and a doubled slash. None is normalized into a route or into the page.
  for (const char* path : {"/missing.js", "/api/stats/", "/api/Stats", "/static/index.html", "/index.htm", "//"}) {
    const Answer missing = Get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.H("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(missing.H("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(missing.body, "404 page not found\n") << path;
  }
}

TEST_F(HandlerTest, DatabaseErrorsAnswer500WithTheMessage) {
  // Queries that name the dropped table now fail in the database, while the server and the
  // connection themselves still work.
  MustExec(*store_,
           "INSERT INTO application(identity_key, name, platform, first_seen, last_seen) "
           "VALUES ('name:a', 'a', 'linux', 'x', 'x'); DROP TABLE domain;");
  for (const char* target : {"/api/stats", "/api/inventory", "/export.json", "/export.csv", "/export.md?group=1"}) {
    const Answer a = Get(target);
    // Even the streamed routes can answer 500, because the failure comes while the document is
    // being opened, before a status line has gone out.
    EXPECT_EQ(a.status, 500) << target;
    EXPECT_EQ(a.H("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(a.H("X-Content-Type-Options"), "nosniff") << target;
    // Document sets the attachment name only after the stream was opened. With it, a browser would
    // save the error text as the export file.
    EXPECT_EQ(a.headers.count("Content-Disposition"), 0u) << target;
    EXPECT_EQ(a.body, "no such table: domain\n") << target;
  }
}

TEST_F(HandlerTest, MarkupInNamesIsEscapedInJSON) {
  Seed();
  for (const char* target : {"/api/inventory", "/export.json"}) {
    const Answer a = Get(target);
    EXPECT_NE(a.body.find("x\\u003cb\\u003ey.example.net"), std::string::npos) << target;
    // Looks through the whole body, so an unescaped "<" in any other field would be caught as
    // well.
    EXPECT_EQ(a.body.find('<'), std::string::npos) << target;
  }
}

TEST_F(HandlerTest, ForeignHostIsRefusedOnLoopback) {
  Seed();
  const std::string port = std::to_string(server_->Port());
  // The port may be left out, but if a colon is there a number must follow. Names are matched
  // whole and in any letter case, so localhost.rebind.example and 127.0.0.1.rebind.example are
  // refused although they begin like an accepted host. "Host: " sends the header with an empty
  // value, which reaches the guard and gets 403; no header line at all gets 400.
  const struct {
    std::string host_line;  // the whole header line, or empty for none
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port, 200},
      {"Host: 127.0.0.1", 200},
      {"Host: localhost:" + port, 200},
      {"Host: LocalHost", 200},
      {"Host: [::1]:" + port, 200},
      {"Host: [::1]", 200},
      {"Host: rebind.example:" + port, 403},
      {"Host: rebind.example", 403},
      {"Host: localhost.rebind.example", 403},
      {"Host: 127.0.0.1.rebind.example", 403},
      {"Host: 192.0.2.1:" + port, 403},
      {"Host: localhost:", 403},
      {"Host: localhost:http", 403},
      {"Host: [::1", 403},
      {"Host: ", 403},
      {"", 400},  // refused by the server itself: HTTP/1.1 requires a Host
  };
  for (const auto& c : cases) {
    // The guard wraps the whole router, so data, page and download must give the same verdict.
    for (const char* target : {"/api/inventory", "/", "/export.csv"}) {
      std::string head = std::string("GET ") + target + " HTTP/1.1";
      // Added only when there is a line; otherwise the break would end the head early instead of
      // leaving the header out.
      if (!c.host_line.empty()) head += "\r\n" + c.host_line;
      const Answer a = Fetch(server_->Port(), head);
      EXPECT_EQ(a.status, c.status) << c.host_line << " " << target;
      if (c.status == 403) {
        EXPECT_EQ(a.H("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, "403 forbidden: the dashboard answers only to localhost, 127.0.0.1 or [::1]\n");
      }
    }
  }
}

// The headers every answer carries: nosniff everywhere, no caching of inventory data, and a
// policy that lets nothing but the page's own code run.
TEST_F(HandlerTest, SafetyHeadersOnEveryAnswer) {
  Seed();
  // The policy expected on everything but the page: nothing may load, and no other page may frame
  // the answer.
  const std::string nothing = "default-src 'none'; frame-ancestors 'none'";
  const struct {
    const char* target;
    int status;
    bool data;  // inventory data: never stored by a cache
  } cases[] = {
      {"/api/stats", 200, true},   {"/api/inventory?group=1", 200, true},
      {"/export.json", 200, true}, {"/export.csv", 200, true},
      {"/export.md", 200, true},   {"/index.html", 301, false},
      {"/missing.js", 404, false}, {"/", 200, false},
  };
  for (const auto& c : cases) {
    const Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.H("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(a.H("Cache-Control"), c.data ? "no-store" : "") << c.target;
    // Only "/" brings a policy of its own, checked further down. The string_view makes this a
    // comparison of text; two plain pointers would compare addresses.
    if (std::string_view(c.target) != "/") {
      EXPECT_EQ(a.H("Content-Security-Policy"), nothing) << c.target;
    }
  }
  // Refusals too.
  const Answer foreign =
      Fetch(server_->Port(), "GET /api/inventory HTTP/1.1\r\nHost: rebind.example");
  // The guard refuses this request before the router sees it, yet the headers are there because
  // Harden is the outermost wrapper.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.H("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(foreign.H("Content-Security-Policy"), nothing);

  // The page's header is the policy its <meta> declares, plus what only a header can say. It
  // admits the page's inline script and style by hash and nothing else.
  const Answer page = Get("/");
  const std::string policy = page.H("Content-Security-Policy");
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t at = page.body.find(meta);
  // Fatal, because the positions worked out next mean nothing if the tag was not found.
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + meta.size();
  // The policy quotes its keywords with single quotes, so the first double quote after the start
  // ends the attribute.
  const std::string declared = page.body.substr(from, page.body.find('"', from) - from);
  EXPECT_EQ(policy, declared + "; frame-ancestors 'none'");
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
  EXPECT_NE(policy.find("; style-src 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; connect-src 'self';"), std::string::npos) << policy;
  // Any of these would widen the policy: "unsafe" covers unsafe-inline and unsafe-eval, and "http"
  // matches sources given by scheme or full address, https included.
  for (const char* loose : {"unsafe", "http", "*", "data:", "@"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose << " in " << policy;
  }
}

// A second Host header is refused before anything looks at the first, whatever the case of
// its name and wherever it stands.
TEST_F(HandlerTest, TwoHostHeadersAre400) {
  Seed();
  const std::string port = std::to_string(server_->Port());
  // Two headers are refused even when both hold the same accepted value, and an accepted second
  // one does not rescue a foreign first. X-Host is a different name, so it does not count.
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port, 200},
      {"Host: 127.0.0.1:" + port + "\r\nHost: rebind.example", 400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1", 400},
      {"Host: rebind.example\r\nhost: localhost", 400},
      {"HOST: localhost\r\nX-A: 1\r\nhOsT: localhost", 400},
      {"Host: localhost\r\nX-Host: rebind.example", 200},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/api/inventory", "/", "/export.csv"}) {
      const Answer a =
          Fetch(server_->Port(), std::string("GET ") + target + " HTTP/1.1\r\n" + c.headers);
      EXPECT_EQ(a.status, c.status) << c.headers << " " << target;
      // A foreign first host would get 403 from the guard, so 400 in those rows shows that the
      // count is checked earlier.
      if (c.status == 400) {
        EXPECT_EQ(a.body, "400 bad request: more than one Host header\n");
        EXPECT_EQ(a.H("X-Content-Type-Options"), "nosniff");
      }
    }
  }
}

TEST(RequireLoopbackHostTest, OnlyLoopbackListenersAreGuarded) {
  // Answers 200 to everything, so a 403 below can come only from the guard.
  const HandlerFunc ok = [](const Request&) { return Response{}; };
  Request foreign;
  foreign.headers = {{"Host", "rebind.example:7373"}};
  Request own;
  own.headers = {{"Host", "127.0.0.2:7373"}};
  const struct {
    const char* addr;
    int foreign_status;
    int own_status;
  } cases[] = {
      {"127.0.0.1:7373", 403, 403}, {"127.0.0.2:7373", 403, 200}, {"localhost:7373", 403, 403},
      {"[::1]:7373", 403, 403},     {"0.0.0.0:7373", 200, 200},   {":7373", 200, 200},
      {"[::]:7373", 200, 200},      {"192.0.2.1:7373", 200, 200},
  };
  for (const auto& c : cases) {
    const HandlerFunc h = RequireLoopbackHost(c.addr, ok);
    EXPECT_EQ(h(foreign).status, c.foreign_status) << c.addr;
    EXPECT_EQ(h(own).status, c.own_status) << c.addr;
  }
}

TEST(IsLoopbackHostTest, Cases) {
  // Unlike the guard's list of hosts, this accepts the whole 127 range, and also an IPv4 loopback
  // address written in its IPv6-mapped form.
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "0.0.0.0", "::", "128.0.0.1", "192.0.2.1", "2001:db8::1", "localhost.",
                         "localhost.example", "[::1]", "127.0.0.1:80"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

}  // namespace
}  // namespace vantrel::web
