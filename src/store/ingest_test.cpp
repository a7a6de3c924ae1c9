/*
 * Checks write batches against a database file in a temporary directory: a test writes through one
 * or more Ingest objects, ends them, and compares rows read back by SQL with expected text,
 * columns joined by "|" and SQL NULL shown as NULL. An open batch holds the store's one
 * connection, so the reading helpers and a new StatementCounter belong before Begin or after the
 * batch has ended. Row contents cannot show whether a cache saved work, so some tests also count
 * the statements SQLite starts. Triggers that raise errors stand in for database failures, both in
 * the middle of a batch and at its commit. The digest function is tested alone, without a store.
 */
#include "store/ingest.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>

#include "model/model_testing.h"
#include "store/query.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// The bundle decides which identity the app gets: with "com.apple.mail" the stored key is
// "bundle:com.apple.mail", and with an empty bundle the name takes over, as in "name:Mail". Two
// calls with the same non-empty bundle therefore mean the same application whatever their names.
model::App MakeApp(std::string name, std::string bundle) {
  return model::App{.name = std::move(name),
                    .bundle_id = std::move(bundle),
                    .vendor = "",
                    .exe_path = "",
                    .signature_id = "",
                    .platform = "macos",
                    .claimed_id = ""};
}

// Counts the statements run on the store's connection by the table they write or read.
class StatementCounter {
 public:
  // Must run while no Ingest is open on the store, since Acquire needs the connection that a batch
  // holds. The acquired connection is a temporary, released at the end of the next statement, so a
  // batch can begin afterwards; only the raw handle is kept. The store must therefore outlive the
  // counter.
  explicit StatementCounter(Store& store) {
    db_ = store.Acquire().Db();
    // SQLite keeps one trace callback per connection, so a second counter on the same store would
    // replace the first. The callback receives this object's address, which must stay valid until
    // the destructor removes the hook.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::OnStatement, this);
  }
  // An empty event mask with a null callback turns tracing off, so SQLite cannot call into a
  // destroyed counter. This uses the raw handle and does not take the connection's lock.
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Adds up the counts of every traced text that begins with the prefix, so a table name that
  // starts another one needs a trailing space: "INSERT INTO domain " leaves out "INSERT INTO
  // domain_resolution". It reads only the counter's own map and may be called while a batch is
  // open.
  int operator[](const std::string& prefix) const {
    int n = 0;
    for (const auto& [sql, count] : counts_) n += sql.starts_with(prefix) ? count : 0;
    return n;
  }

 private:
  // `text` is the statement's SQL, or "-- TRIGGER name" when a trigger program starts.
  static int OnStatement(unsigned, void* self, void*, void* text) {
    auto* counter = static_cast<StatementCounter*>(self);
    // The traced text is the SQL with its placeholders unexpanded, so runs of one prepared
    // statement with different values add to the same entry. The event comes when a statement
    // starts, so one that then fails is counted too.
    ++counter->counts_[static_cast<const char*>(text)];
    return 0;
  }
  sqlite3* db_;
  std::map<std::string, int> counts_;
};

// Gives each test its own empty store, so ids, row counts and triggers do not carry over from one
// test to the next.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::Open(tmp_ / "i.db").value(); }
  // Waits for the connection like Ingest::Begin itself, so an earlier batch in the same test must
  // have ended, though its object may still exist. The error text is evaluated only when the
  // expectation fails.
  Ingest Begin() {
    auto ingest = Ingest::Begin(*store_);
    EXPECT_TRUE(ingest.has_value()) << ingest.error().Message();
    return std::move(ingest).value();
  }
  // Needs the store's connection, so it is called only once the current batch has been committed,
  // rolled back or destroyed.
  std::vector<std::string> Query(std::string_view sql) { return Rows(*store_, sql); }

  // Declared before the store so that it is destroyed after it: the database is closed before its
  // directory goes away.
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

// Each group of calls varies one part of a key at a time, to show which parts make a new row and
// which are ignored on a cache hit.
TEST_F(IngestTest, CachesRunOneStatementPerKeyPerBatch) {
  StatementCounter count(*store_);
  Ingest ingest = Begin();
  const std::int64_t app = ingest.UpsertApplication(MakeApp("Mail", "com.apple.mail")).value();
  // Same bundle, another name: the same key, answered from the cache.
  EXPECT_EQ(ingest.UpsertApplication(MakeApp("Mail 2", "com.apple.mail")).value(), app);
  // Without a bundle the key comes from the name, so this "Mail" is a different application from
  // the one keyed by its bundle.
  const std::int64_t other = ingest.UpsertApplication(MakeApp("Mail", "")).value();
  EXPECT_NE(other, app);

  const std::int64_t p1 = ingest.UpsertProcess(app, "mail", "/a/mail", "T").value();
  // The signature is not part of the process key, so a different one still hits the cache. The
  // three calls below change the path, the application, and the path to empty; each of these is a
  // new key.
  EXPECT_EQ(ingest.UpsertProcess(app, "mail", "/a/mail", "other sig").value(), p1);
  EXPECT_NE(ingest.UpsertProcess(app, "mail", "/b/mail", "T").value(), p1);
  EXPECT_NE(ingest.UpsertProcess(other, "mail", "/a/mail", "T").value(), p1);
  EXPECT_NE(ingest.UpsertProcess(app, "mail", "", "T").value(), p1);

  // The cache is keyed by the parsed address, not its spelling: upper case and a redundant zero
  // group both lead to the one row stored as "2001:db8::1".
  const std::int64_t e = ingest.UpsertEndpoint(model::testing::Ip("2001:DB8::1")).value();
  EXPECT_EQ(ingest.UpsertEndpoint(model::testing::Ip("2001:db8:0::1")).value(), e);
  EXPECT_EQ(ingest.UpsertEndpoint(model::testing::Ip("2001:db8::1")).value(), e);
  const std::int64_t d = ingest.UpsertDomain("Example.COM.", "example.com").value();
  // Normalising lowers the case and drops the final dot, so both spellings share a key. The empty
  // registrable domain given here does not replace the "example.com" stored by the first call.
  EXPECT_EQ(ingest.UpsertDomain("example.com", "").value(), d);
  ASSERT_TRUE(ingest.Commit().has_value());

  EXPECT_EQ(count["INSERT INTO application"], 2);
  // Four distinct keys out of five calls: the first process, the one under /b/mail, the one of the
  // other application, and the one with no path.
  EXPECT_EQ(count["INSERT INTO process"], 4);
  EXPECT_EQ(count["INSERT INTO endpoint"], 1);
  EXPECT_EQ(count["INSERT INTO domain "], 1);
  EXPECT_EQ(Query("SELECT identity_key, name FROM application ORDER BY app_id"),
            (std::vector<std::string>{"bundle:com.apple.mail|Mail", "name:Mail|Mail"}));
  EXPECT_EQ(Query("SELECT ip_address, ip_version FROM endpoint"),
            std::vector<std::string>{"2001:db8::1|6"});
  EXPECT_EQ(Query("SELECT fqdn, registrable_domain FROM domain"),
            std::vector<std::string>{"example.com|example.com"});
}

// The caches end with their batch, so the second batch has to find the rows in the database. It
// offers different or empty details for them, and only last_seen may change.
TEST_F(IngestTest, LaterBatchesFindExistingRowsAndMoveOnlyLastSeen) {
  std::int64_t app = 0, proc = 0, endpoint = 0, domain = 0;
  std::string first_time;
  {
    Ingest ingest = Begin();
    first_time = ingest.Now();
    model::App a = MakeApp("Editor", "org.example.editor");
    a.vendor = "Example Ltd";
    a.exe_path = "/Applications/Editor.app";
    app = ingest.UpsertApplication(a).value();
    proc = ingest.UpsertProcess(app, "editor", "", "").value();
    endpoint = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
    domain = ingest.UpsertDomain("api.example.org", "example.org").value();
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  // Timestamps carry milliseconds, so two batches begun within the same one would share a time and
  // the spans below would prove nothing. The ASSERT_NE after the second Begin confirms that the
  // times differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Created after the first batch has closed, so its inserts are not counted and only the second
  // batch's statements are.
  StatementCounter count(*store_);
  Ingest ingest = Begin();
  ASSERT_NE(ingest.Now(), first_time);
  EXPECT_EQ(ingest.UpsertApplication(MakeApp("Renamed", "org.example.editor")).value(), app);
  // An empty path matches the earlier empty path (NULL through the expression index).
  EXPECT_EQ(ingest.UpsertProcess(app, "editor", "", "").value(), proc);
  EXPECT_EQ(ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value(), endpoint);
  EXPECT_EQ(ingest.UpsertDomain("API.example.org.", "").value(), domain);
  ASSERT_TRUE(ingest.Commit().has_value());
  // Each existing row is found by one lookup and not written again.
  EXPECT_EQ(count["SELECT process_id"], 1);
  EXPECT_EQ(count["INSERT INTO process"], 0);

  // The common tail of the expected rows: first_seen from the first batch, last_seen from the
  // second. Now() still answers after Commit because the text belongs to the Ingest object.
  const std::string seen = "|" + first_time + "|" + ingest.Now();
  EXPECT_EQ(Query("SELECT name, bundle_id, vendor, executable_path, code_signature_id, platform, "
                  "first_seen, last_seen FROM application"),
            std::vector<std::string>{"Editor|org.example.editor|Example Ltd|"
                                     "/Applications/Editor.app|NULL|macos" +
                                     seen});
  EXPECT_EQ(Query("SELECT process_name, executable_path, process_uuid, first_seen, last_seen "
                  "FROM process"),
            std::vector<std::string>{"editor|NULL|NULL" + seen});
  EXPECT_EQ(Query("SELECT ip_address, first_seen, last_seen FROM endpoint"),
            std::vector<std::string>{"192.0.2.1" + seen});
  EXPECT_EQ(Query("SELECT fqdn, registrable_domain, first_seen, last_seen FROM domain"),
            std::vector<std::string>{"api.example.org|example.org" + seen});
}

// A recording gives every row the times of its own observations, in any order: each row spans
// the earliest to the latest time given, a row met again costs no statement until the commit
// writes its widened span, later live batches move only last_seen, and an older recording moves
// only first_seen.
TEST_F(IngestTest, GivenTimesWidenEachRowsSpan) {
  // The times have a fixed width and run from year to millisecond, so comparing them as text
  // orders them in time: t1 < t2 < t3. The span checks of the batch compare text and rely on this.
  const std::string t1 = "2012-03-04T05:06:07.000Z";
  const std::string t2 = "2012-03-04T05:06:08.500Z";
  const std::string t3 = "2012-03-04T05:07:00.000Z";
  const std::string tables[] = {"application", "process", "endpoint", "domain",
                                "domain_resolution"};
  // Collects the spans of all rows, not just the first of each table, so a duplicate row would
  // make the list longer than the expected one and fail the comparison.
  auto spans = [&] {
    std::vector<std::string> got;
    for (const std::string& t : tables) {
      for (const std::string& row : Query("SELECT first_seen, last_seen FROM " + t)) {
        got.push_back(t + "|" + row);
      }
    }
    return got;
  };
  auto all_spanning = [&](const std::string& first, const std::string& last) {
    std::vector<std::string> want;
    for (const std::string& t : tables) want.push_back(t + "|" + first + "|" + last);
    return want;
  };
  // Writes one observation of every kind at `seen` (the batch's time when empty).
  auto observe = [](Ingest& ingest, const std::string& seen) {
    const std::int64_t app = ingest.UpsertApplication(MakeApp("Old", "org.old"), seen).value();
    const std::int64_t proc = ingest.UpsertProcess(app, "old", "", "", seen).value();
    const std::int64_t ep = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1"), seen).value();
    const std::int64_t dom = ingest.UpsertDomain("old.example", "", seen).value();
    ASSERT_TRUE(ingest.UpsertDomainResolution(dom, ep, "sni", seen).has_value());
    ASSERT_TRUE(ingest.InsertFlow({.process_id = proc, .endpoint_id = ep, .observed_at = seen})
                    .has_value());
  };
  {
    StatementCounter count(*store_);
    Ingest ingest = Begin();
    // Starts in the middle on purpose. The row is inserted with the span t2 to t2, t1 moves the
    // start back, t3 moves the end forward, and the last t2 already lies inside and changes
    // nothing. That makes one INSERT and one UPDATE per table for four observations.
    for (const std::string& seen : {t2, t1, t3, t2}) observe(ingest, seen);
    ASSERT_TRUE(ingest.Commit().has_value());
    // t2 writes the rows; t1 and t3 widen them in the batch's cache, and the commit writes
    // each widened span once. The evidence is summed and written once, by the commit.
    for (const char* table : {"application", "process", "endpoint", "domain "}) {
      EXPECT_EQ(count[std::string("INSERT INTO ") + table], 1) << table;
      EXPECT_EQ(count[std::string("UPDATE ") + table], 1) << table;
    }
    EXPECT_EQ(count["INSERT INTO domain_resolution"], 1);
  }
  EXPECT_EQ(spans(), all_spanning(t1, t3));
  // Flow rows are appended and not merged, so all four remain, in call order, each with its own
  // time.
  EXPECT_EQ(Query("SELECT observed_at FROM flow_observation ORDER BY flow_id"),
            (std::vector<std::string>{t2, t1, t3, t2}));
  // The repeated t2 widens no span but still counts as evidence, hence 4 and not 3.
  EXPECT_EQ(Query("SELECT observation_count FROM domain_resolution"),
            std::vector<std::string>{"4"});

  // A live batch: its own time is the latest.
  std::string live;
  {
    Ingest ingest = Begin();
    live = ingest.Now();
    // An empty time means the batch's own, which is later than t3, so only the end of each span
    // moves.
    observe(ingest, "");
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  EXPECT_EQ(spans(), all_spanning(t1, live));
  // An older recording replayed afterwards reaches back without undoing the live time.
  const std::string t0 = "2011-12-31T23:59:59.999Z";
  {
    Ingest ingest = Begin();
    // Earlier than every stored time, so this moves the start from t1 back to t0 and must leave
    // last_seen at the live batch's time.
    observe(ingest, t0);
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  EXPECT_EQ(spans(), all_spanning(t0, live));
  EXPECT_EQ(Query("SELECT observed_at FROM flow_observation ORDER BY flow_id"),
            (std::vector<std::string>{t2, t1, t3, t2, live, t0}));
}

// The bar is hashed even when one side is empty: the second case digests "|ABCDE12345" and the
// third "/usr/bin/curl|". Only when both are empty is there no digest at all, just empty text.
TEST(ProcessUUIDTest, DigestOfPathBarSignature) {
  const struct {
    std::string_view path, sig, want;
  } cases[] = {
      {"", "", ""},
      {"", "ABCDE12345", "edb0c4114f15ac0c0939f57c3ba4e1b3d0db7ebe"},
      {"/usr/bin/curl", "", "94c12a30b6aaeace9fcdbe1d2abbab875ff1d832"},
      {"/Applications/Mail.app", "ABCDE12345", "feaf223a6d7c16bd2965e6172174737431917ca7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessUuid(c.path, c.sig), c.want) << c.path << "|" << c.sig;
  }
}

TEST_F(IngestTest, ProcessUUIDIsStoredAndKeepsItsFirstValue) {
  Ingest ingest = Begin();
  const std::int64_t app = ingest.UpsertApplication(MakeApp("A", "a")).value();
  ASSERT_TRUE(ingest.UpsertProcess(app, "sig-only", "", "ABCDE12345").has_value());
  ASSERT_TRUE(ingest.UpsertProcess(app, "neither", "", "").has_value());
  // An empty process name is accepted and stored as empty text, not NULL, so the expected row
  // below begins directly with the bar.
  ASSERT_TRUE(ingest.UpsertProcess(app, "", "/usr/bin/curl", "").has_value());
  ASSERT_TRUE(ingest.Commit().has_value());
  // The first Ingest object still exists here; its Commit has already released the connection, so
  // this Begin does not wait for it.
  Ingest again = Begin();
  // Since the signature is outside the key, this finds the existing row, and the identifier
  // computed from the first signature stays.
  ASSERT_TRUE(again.UpsertProcess(app, "sig-only", "", "OTHER").has_value());
  ASSERT_TRUE(again.Commit().has_value());
  EXPECT_EQ(
      Query("SELECT process_name, process_uuid FROM process ORDER BY process_id"),
      (std::vector<std::string>{"sig-only|edb0c4114f15ac0c0939f57c3ba4e1b3d0db7ebe", "neither|NULL",
                                "|94c12a30b6aaeace9fcdbe1d2abbab875ff1d832"}));
}

TEST_F(IngestTest, ResolutionEvidenceCountsEveryCallAndLatestWins) {
  std::int64_t endpoint = 0, bare = 0, old_domain = 0, new_domain = 0;
  {
    Ingest ingest = Begin();
    endpoint = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.10")).value();
    bare = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.11")).value();
    old_domain = ingest.UpsertDomain("old.example", "").value();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ingest.UpsertDomainResolution(old_domain, endpoint, "dns_sniff").has_value());
    }
    // The lookup first writes the evidence summed so far and then reads the table, which is how it
    // sees calls that are not yet committed. The commit then has nothing left to add, and the
    // count checked below stays 3 and does not double.
    EXPECT_EQ(ingest.DomainForEndpoint(endpoint), old_domain);  // sees its own batch
    EXPECT_EQ(ingest.DomainForEndpoint(bare), std::nullopt);
    ASSERT_TRUE(ingest.Commit().has_value());
    EXPECT_EQ(Query("SELECT source, observation_count, first_seen, last_seen FROM "
                    "domain_resolution"),
              std::vector<std::string>{"dns_sniff|3|" + ingest.Now() + "|" + ingest.Now()});
  }
  // Lets the next batch's evidence have a strictly later time, so that the latest domain is well
  // defined.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Ingest ingest = Begin();
  new_domain = ingest.UpsertDomain("new.example", "").value();
  ASSERT_TRUE(ingest.UpsertDomainResolution(new_domain, endpoint, "sni").has_value());
  // The newer evidence wins over three older observations from another source: the time decides,
  // not the count.
  EXPECT_EQ(ingest.DomainForEndpoint(endpoint), new_domain);
  // An id that names no address gives nullopt, and the batch can still be committed afterwards.
  EXPECT_EQ(ingest.DomainForEndpoint(987654), std::nullopt);
  ASSERT_TRUE(ingest.Commit().has_value());
}

TEST_F(IngestTest, FlowRowsStoreNoneValuesAndTheBatchTime) {
  Ingest ingest = Begin();
  const std::int64_t app = ingest.UpsertApplication(MakeApp("A", "a")).value();
  const std::int64_t proc = ingest.UpsertProcess(app, "a", "", "").value();
  const std::int64_t ep = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
  const std::int64_t dom = ingest.UpsertDomain("a.example", "").value();
  ASSERT_TRUE(ingest.InsertFlow({.process_id = proc, .endpoint_id = ep}).has_value());
  // Identical to the call before, and still a row of its own: flows have no key that would merge
  // them.
  ASSERT_TRUE(ingest.InsertFlow({.process_id = proc, .endpoint_id = ep}).has_value());
  // Time passes inside the batch, so a time taken per row would differ from Now(). The expected
  // rows all carry the batch's time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // The values sit at or beyond limits where a narrowing conversion would show: 65535 is the
  // largest port, and 1234567890123 does not fit in 32 bits. typeof() confirms that the byte count
  // is stored as an integer.
  ASSERT_TRUE(ingest
                  .InsertFlow({.process_id = proc,
                               .endpoint_id = ep,
                               .domain_id = dom,
                               .attribution = model::Attribution::kDirectSni,
                               .remote_port = 65535,
                               .proto = model::Transport::kUDP,
                               .direction = model::FlowDirection::kInbound,
                               .bytes_out = 1234567890123,
                               .bytes_in = 7,
                               .collector_host = "host1"})
                  .has_value());
  ASSERT_TRUE(ingest.Commit().has_value());
  const std::string at = ingest.Now();
  EXPECT_EQ(
      Query("SELECT domain_id, domain_attribution, attribution_rank, remote_port, "
            "l4_protocol, l7_protocol, direction, observed_at, bytes_out, typeof(bytes_out), "
            "bytes_in, collector_host FROM flow_observation ORDER BY flow_id"),
      (std::vector<std::string>{"NULL|none|1|0|tcp|NULL|outbound|" + at + "|0|integer|0|NULL",
                                "NULL|none|1|0|tcp|NULL|outbound|" + at + "|0|integer|0|NULL",
                                std::to_string(dom) + "|direct_sni|5|65535|udp|NULL|inbound|" + at +
                                    "|1234567890123|integer|7|host1"}));
}

TEST_F(IngestTest, RollbackLeavesNothingAndReleasesTheStore) {
  // Writes exactly one row to each of six tables, so the sum of their counts is 6 after a commit
  // and 0 when nothing was kept.
  const auto write_batch = [](Ingest& ingest) {
    const std::int64_t app = ingest.UpsertApplication(MakeApp("A", "a")).value();
    const std::int64_t proc = ingest.UpsertProcess(app, "a", "/a", "").value();
    const std::int64_t ep = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
    const std::int64_t dom = ingest.UpsertDomain("a.example", "").value();
    ASSERT_TRUE(ingest.UpsertDomainResolution(dom, ep, "sni").has_value());
    ASSERT_TRUE(ingest.InsertFlow({.process_id = proc, .endpoint_id = ep}).has_value());
  };
  const char* k_all_rows =
      "SELECT (SELECT COUNT(*) FROM application) + (SELECT COUNT(*) FROM process) + "
      "(SELECT COUNT(*) FROM endpoint) + (SELECT COUNT(*) FROM domain) + "
      "(SELECT COUNT(*) FROM domain_resolution) + (SELECT COUNT(*) FROM flow_observation)";
  {
    Ingest ingest = Begin();
    write_batch(ingest);
    ASSERT_TRUE(ingest.Rollback().has_value());
    // The store is usable while the ended Ingest still exists.
    EXPECT_EQ(Scalar(*store_, k_all_rows), "0");
  }
  {
    Ingest ingest = Begin();
    // The closing brace destroys the batch, which rolls it back and frees the connection; the
    // count that follows needs both.
    write_batch(ingest);
    // Dropped without Commit.
  }
  EXPECT_EQ(Scalar(*store_, k_all_rows), "0");
  {
    Ingest ingest = Begin();
    // The same writes, now committed: the 6 shows that the zeros above come from the rollback and
    // not from a batch that wrote nothing.
    write_batch(ingest);
    ASSERT_TRUE(ingest.Commit().has_value());
    EXPECT_EQ(Scalar(*store_, k_all_rows), "6");
  }
}

TEST_F(IngestTest, FailuresNameTheRowAndLeaveTheBatchUsable) {
  // RAISE(ABORT) undoes only the statement that fired the trigger and keeps the transaction open,
  // which is what lets the batch go on. The application trigger stops refusing once the domain
  // unlock.example exists, so the same insert can fail and later succeed within one batch.
  testing::MustExec(*store_, R"sql(
    CREATE TRIGGER refuse_app BEFORE INSERT ON application
      WHEN NEW.name = 'refused' AND NOT EXISTS (SELECT 1 FROM domain WHERE fqdn = 'unlock.example')
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
    CREATE TRIGGER refuse_process BEFORE INSERT ON process WHEN NEW.process_name = 'bad"proc'
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
    CREATE TRIGGER refuse_endpoint BEFORE INSERT ON endpoint WHEN NEW.ip_address = '192.0.2.66'
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
    CREATE TRIGGER refuse_domain BEFORE INSERT ON domain WHEN NEW.fqdn = 'refused.example'
      BEGIN SELECT RAISE(ABORT, 'refused by test'); END;
  )sql");
  StatementCounter count(*store_);
  Ingest ingest = Begin();
  const auto app = ingest.UpsertApplication(MakeApp("refused", "org.refused"));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(), "upsert application \"refused\": refused by test");

  const std::int64_t good = ingest.UpsertApplication(MakeApp("good", "org.good")).value();
  const auto proc = ingest.UpsertProcess(good, "bad\"proc", "", "");
  ASSERT_FALSE(proc.has_value());
  // The name is quoted and escaped in the message, so the quote inside bad"proc appears with a
  // backslash before it.
  EXPECT_EQ(proc.error().Message(), "upsert process \"bad\\\"proc\": refused by test");
  const auto ep = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.66"));
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().Message(), "upsert endpoint \"192.0.2.66\": refused by test");
  const auto dom = ingest.UpsertDomain("Refused.Example.", "");
  ASSERT_FALSE(dom.has_value());
  // The message shows the normalised name, in lower case and without the final dot, not the text
  // that was passed in.
  EXPECT_EQ(dom.error().Message(), "upsert domain \"refused.example\": refused by test");

  // No application has this id, so the foreign key refuses the row at the insert itself and not at
  // the commit.
  const auto orphan = ingest.UpsertProcess(424242, "p", "", "");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Message(), "upsert process \"p\": FOREIGN KEY constraint failed");
  const auto flow = ingest.InsertFlow({.process_id = 424242, .endpoint_id = 1});
  ASSERT_FALSE(flow.has_value());
  // A flow has no name to report, so the database error arrives without the prefix that the
  // upserts add.
  EXPECT_EQ(flow.error().Message(), "FOREIGN KEY constraint failed");
  // A failed upsert is not cached: once the trigger lets it through, the same key is written.
  ASSERT_TRUE(ingest.UpsertDomain("unlock.example", "").has_value());
  const std::int64_t refused = ingest.UpsertApplication(MakeApp("refused", "org.refused")).value();
  EXPECT_NE(refused, good);
  ASSERT_TRUE(ingest.Commit().has_value());
  // The refused insert, the good one and the successful retry: failed statements are counted as
  // well, and the retry shows that the failure left nothing in the cache.
  EXPECT_EQ(count["INSERT INTO application"], 3);
  EXPECT_EQ(Query("SELECT name FROM application ORDER BY app_id"),
            (std::vector<std::string>{"good", "refused"}));
}

// The evidence is summed per name, address and source over a batch and written by the commit,
// once each, in the key's order, added to what earlier batches stored; a failed write of it
// (here an id that names no domain) fails the commit, and the whole batch is gone.
TEST_F(IngestTest, EvidenceIsSummedPerKeyAndWrittenOnceByTheCommit) {
  const std::string t1 = "2012-03-04T05:06:07.000Z", t2 = "2012-03-04T05:06:08.000Z",
                    t3 = "2012-03-04T05:06:09.000Z";
  std::int64_t a = 0, b = 0, ep = 0;
  {
    StatementCounter count(*store_);
    Ingest ingest = Begin();
    // b is stored before a and so gets the smaller id. This lets the test tell the key's order, by
    // id, from an order by name.
    ep = ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1")).value();
    b = ingest.UpsertDomain("b.example", "").value();
    a = ingest.UpsertDomain("a.example", "").value();
    // Seven calls for three keys, mixed in key and time. The sums are b by sni 4 times from t1 to
    // t3, a by dns_sniff twice from t1 to t3, and b by dns_sniff once at t2.
    for (const auto& [domain, source, seen] :
         std::vector<std::tuple<std::int64_t, std::string, std::string>>{{b, "sni", t2},
                                                                         {a, "dns_sniff", t3},
                                                                         {b, "sni", t1},
                                                                         {b, "dns_sniff", t2},
                                                                         {b, "sni", t3},
                                                                         {a, "dns_sniff", t1},
                                                                         {b, "sni", t2}}) {
      ASSERT_TRUE(ingest.UpsertDomainResolution(domain, ep, source, seen).has_value());
    }
    EXPECT_EQ(count["INSERT INTO domain_resolution"], 0);
    ASSERT_TRUE(ingest.Commit().has_value());
    EXPECT_EQ(count["INSERT INTO domain_resolution"], 3);
  }
  {
    Ingest ingest = Begin();
    // One second before t1 and in a new batch, so it has to join the stored row: the count goes
    // from 2 to 3, first_seen moves back and last_seen stays at t3.
    ASSERT_TRUE(ingest.UpsertDomainResolution(a, ep, "dns_sniff", "2012-03-04T05:06:06.000Z"));
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  // Written in the key's order: b's rows (the smaller domain id) first, by source.
  EXPECT_EQ(Query("SELECT d.fqdn, r.source, r.observation_count, r.first_seen, r.last_seen "
                  "FROM domain_resolution r JOIN domain d USING (domain_id) "
                  "ORDER BY r.resolution_id"),
            (std::vector<std::string>{
                "b.example|dns_sniff|1|" + t2 + "|" + t2,
                "b.example|sni|4|" + t1 + "|" + t3,
                "a.example|dns_sniff|3|2012-03-04T05:06:06.000Z|" + t3,
            }));

  Ingest ingest = Begin();
  ASSERT_TRUE(ingest.UpsertDomain("c.example", "").has_value());
  // Succeeds although no domain has this id, because the call only adds to the sum in memory. The
  // foreign key is checked when Commit writes the evidence.
  ASSERT_TRUE(ingest.UpsertDomainResolution(424242, ep, "sni").has_value());
  const Status st = ingest.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "FOREIGN KEY constraint failed");
  // c.example had been inserted without error earlier in the batch and is gone with it. That this
  // query runs at all shows that a failed Commit also gives the connection back.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM domain WHERE fqdn = 'c.example'"),
            std::vector<std::string>{"0"});
  // The earlier batches' evidence is untouched: 1 + 4 + 3.
  EXPECT_EQ(Query("SELECT SUM(observation_count) FROM domain_resolution"),
            std::vector<std::string>{"8"});
}

// The spans widened in the cache are written by the commit: when that write fails, the commit
// fails and the whole batch is gone, as for any failed commit.
TEST_F(IngestTest, FailedSpanWriteAtCommitLeavesNothing) {
  // Fires only on an update of last_seen, so inserting the endpoint passes and the later write of
  // its widened span is refused.
  testing::MustExec(*store_,
                    "CREATE TRIGGER refuse_span BEFORE UPDATE OF last_seen ON endpoint "
                    "BEGIN SELECT RAISE(ABORT, 'span refused'); END;");
  Ingest ingest = Begin();
  const std::int64_t app = ingest.UpsertApplication(MakeApp("A", "org.a")).value();
  const std::int64_t proc = ingest.UpsertProcess(app, "a", "", "").value();
  const std::int64_t ep =
      ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1"), "2012-03-04T05:06:07.000Z").value();
  // Two seconds after the first sighting, so the span widens in the cache alone. No UPDATE runs
  // yet, and the call succeeds with the same id.
  ASSERT_EQ(
      ingest.UpsertEndpoint(model::testing::Ip("192.0.2.1"), "2012-03-04T05:06:09.000Z").value(),
      ep);
  ASSERT_TRUE(ingest.InsertFlow({.process_id = proc, .endpoint_id = ep}).has_value());
  const Status st = ingest.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "span refused");
  // The other tables' rows were written without error, but they belong to the same transaction and
  // vanish with it.
  for (const char* table : {"application", "process", "endpoint", "flow_observation"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  }
  // The store is free again.
  Ingest next = Begin();
  EXPECT_TRUE(next.Commit().has_value());
}

// After the first Commit, either way of ending returns an error named after the call that was
// made, and Rollback does not undo what was committed.
TEST_F(IngestTest, EndingTwiceIsAnError) {
  Ingest ingest = Begin();
  ASSERT_TRUE(ingest.Commit().has_value());
  EXPECT_EQ(ingest.Commit().error().Message(), "commit: transaction already ended");
  EXPECT_EQ(ingest.Rollback().error().Message(), "rollback: transaction already ended");
}

}  // namespace
}  // namespace vantrel::store

namespace vantrel::store {
namespace {

// The Linux facts go into their columns, NULL where there are none, and come back in the
// read records: the units of an application's processes distinct and in byte order.
TEST_F(IngestTest, LinuxFactsAreStoredAndReadBack) {
  // The empty bundle leaves the application without a bundle identity, as on a platform that has
  // none; the platform text replaces the "macos" that MakeApp sets.
  const auto linux_app = [](std::string name, std::string exe) {
    model::App app = MakeApp(std::move(name), "");
    app.platform = "linux";
    app.exe_path = std::move(exe);
    return app;
  };
  model::App api = linux_app("python3", "/usr/bin/python3.11");
  api.container = {.runtime = "docker",
                   .id = std::string(64, 'c'),
                   .name = "api",
                   .image = "python:3.12-slim",
                   .pod_uid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"};
  model::App nginx = linux_app("nginx", "/usr/sbin/nginx");
  nginx.package = "nginx-core";
  {
    Ingest ingest = Begin();
    const std::int64_t a = ingest.UpsertApplication(api).value();
    const std::int64_t n = ingest.UpsertApplication(nginx).value();
    ASSERT_TRUE(ingest.UpsertProcess(a, "python3", "/usr/bin/python3.11", "").has_value());
    // The empty braces stand for the time, so the batch's own is used; the unit comes after it in
    // the parameter list.
    ASSERT_TRUE(ingest.UpsertProcess(n, "nginx", "/usr/sbin/nginx", "", {}, "nginx.service"));
    ASSERT_TRUE(ingest.UpsertProcess(n, "nginx: worker", "/usr/sbin/nginx", "", {}, "web.service"));
    // Names nginx.service a second time under another process name, so that the unit list read
    // back has a duplicate to drop.
    ASSERT_TRUE(ingest.UpsertProcess(n, "nginx-debug", "/usr/sbin/nginx", "", {}, "nginx.service"));
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  // The same process run by another unit is a process of its own: the application shows
  // every unit that ran it.
  {
    Ingest ingest = Begin();
    const std::int64_t n = ingest.UpsertApplication(nginx).value();
    // Name and path equal those of the first nginx process and only the unit differs, which is
    // enough for a new row in the process table.
    ASSERT_TRUE(ingest.UpsertProcess(n, "nginx", "/usr/sbin/nginx", "", {}, "other.service"));
    ASSERT_TRUE(ingest.Commit().has_value());
  }
  // The long container id is compared inside the query, so the expected row holds a short 1. For
  // nginx the column is NULL, and comparing NULL gives NULL, not 0.
  EXPECT_EQ(
      Query("SELECT name, package, container_runtime, container_id = '" + std::string(64, 'c') +
            "', container_name, container_image, pod_uid FROM application ORDER BY app_id"),
      (std::vector<std::string>{
          "python3|NULL|docker|1|api|python:3.12-slim|0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
          "nginx|nginx-core|NULL|NULL|NULL|NULL|NULL"}));
  EXPECT_EQ(
      Query("SELECT process_name, unit FROM process ORDER BY process_id"),
      (std::vector<std::string>{"python3|NULL", "nginx|nginx.service", "nginx: worker|web.service",
                                "nginx-debug|nginx.service", "nginx|other.service"}));

  const auto apps = ReadApps(*store_, {});
  ASSERT_TRUE(apps.has_value()) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  // nginx was stored second but is read first, so positions in this list do not follow app_id.
  const AppRow& n = (*apps)[0];
  EXPECT_EQ(n.name, "nginx");
  EXPECT_EQ(n.package, "nginx-core");
  // Four process rows with a unit reduce to three names, sorted and not in the order they were
  // written: web.service was stored before other.service.
  EXPECT_EQ(n.units, (std::vector<std::string>{"nginx.service", "other.service", "web.service"}));
  EXPECT_TRUE(n.container.empty());
  const AppRow& p = (*apps)[1];
  EXPECT_EQ(p.package, "");
  EXPECT_TRUE(p.units.empty());
  // Compares the whole container record with the one written, so a field lost or swapped on the
  // way to the columns and back would show.
  EXPECT_EQ(p.container, api.container);
}

}  // namespace
}  // namespace vantrel::store
