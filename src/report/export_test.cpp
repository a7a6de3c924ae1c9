/*
 * Store rows built by hand go through ToDest, GroupDestinations and ToExport, and the resulting
 * model goes through the JSON, CSV and Markdown writers. The conversion tests flatten each
 * destination into one digest string, so order and content are compared together. The writer tests
 * capture the bytes in a string stream and compare them with a golden text, an inline expectation
 * or a second way of producing the same output. Failure tests swap the string stream for
 * LimitedBuf, which refuses bytes past a limit and counts the calls it gets.
 */
#include "report/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/strings.h"
#include "report/document.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/report_testing.h"

namespace vantrel::report {
namespace {

using store::AppRow;
using store::Destination;
using ::testing::ElementsAre;

using testing::StoredDest;

// A readable digest of one grouped or plain destination for comparisons.
std::string Digest(const ExportDest& d) {
  // An empty field leaves its separator in place, so a row with no names starts with "||" before
  // the address. The ech flag is not part of the digest, so a test that cares about it has to
  // check it separately.
  return d.domain + "|" + d.registrable_domain + "|" + d.ip + "|" + std::to_string(d.port) + "/" +
         d.protocol + "|" + d.l7 + "|" + d.attribution + "|" + d.first_seen + ".." + d.last_seen +
         "|" + std::to_string(d.count) + "," + std::to_string(d.bytes_out) + "," +
         std::to_string(d.bytes_in);
}

// Keeps the input order, which lets ElementsAre check the sort order along with the content.
std::vector<std::string> Digests(const std::vector<ExportDest>& dests) {
  std::vector<std::string> out;
  for (const auto& d : dests) out.push_back(Digest(d));
  return out;
}

// Three instants an hour apart, in one fixed-width UTC form, so comparing them as text gives the
// same order as comparing them as times.
constexpr const char* kT1 = "2024-05-01T09:00:00.000Z";
constexpr const char* kT2 = "2024-05-01T10:00:00.000Z";
constexpr const char* kT3 = "2024-05-01T11:00:00.000Z";

// The l7 value depends on port and protocol together: 443/tcp gives https, 443/udp gives quic,
// 53/udp gives dns and 5555/tcp gives an empty string. A single-label name such as localhost keeps
// its domain but has no registrable one. Rows built without counters expect a count of 1 and zero
// bytes.
TEST(ToDestTest, PlainFormKeepsFullNamesAndAddsRegistrableAndL7) {
  const std::vector<Destination> stored = {
      StoredDest("api.example.org", "192.0.2.1", 443, "tcp", "direct_sni", kT1, kT2, 3, 10, 20),
      StoredDest("cdn.example.org", "192.0.2.2", 5555, "tcp", "dns_correlated", kT1, kT3),
      StoredDest("", "192.0.2.3", 443, "udp", "none", kT2, kT2),
      StoredDest("localhost", "192.0.2.4", 53, "udp", "none", kT2, kT2),
  };
  // Rows are converted one at a time, so the two names under example.org stay two entries here,
  // where GroupDestinations could merge them.
  std::vector<ExportDest> plain;
  for (const auto& d : stored) plain.push_back(ToDest(d));
  EXPECT_THAT(Digests(plain),
              ElementsAre("api.example.org|example.org|192.0.2.1|443/tcp|https|direct_sni|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T10:00:00.000Z|3,10,20",
                          "cdn.example.org|example.org|192.0.2.2|5555/tcp||dns_correlated|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T11:00:00.000Z|1,0,0",
                          "||192.0.2.3|443/udp|quic|none|"
                          "2024-05-01T10:00:00.000Z..2024-05-01T10:00:00.000Z|1,0,0",
                          "localhost||192.0.2.4|53/udp|dns|none|"
                          "2024-05-01T10:00:00.000Z..2024-05-01T10:00:00.000Z|1,0,0"));
}

// The key is registrable domain, port and protocol. The second and third rows share an address yet
// stay apart because one is tcp and the other udp.
TEST(GroupDestinationsTest, MergesOneRegistrableDomainPerPortAndProtocol) {
  const std::vector<Destination> stored = {
      StoredDest("api.example.org", "192.0.2.1", 443, "tcp", "dns_correlated", kT2, kT2, 2, 100,
                 1000),
      StoredDest("cdn.example.org", "192.0.2.2", 443, "tcp", "direct_sni", kT1, kT3, 3, 5, 50),
      StoredDest("www.example.org", "192.0.2.2", 443, "udp", "none", kT1, kT1, 1, 7, 70),
  };
  // The two tcp rows add up to 2+3=5 connections, 100+5=105 bytes out and 1000+50=1050 bytes in.
  // The span runs from the earliest first sighting to the latest last one, here both from the
  // second row. A group keyed by name has an empty IP, since its rows may have different ones.
  EXPECT_THAT(Digests(GroupDestinations(stored)),
              ElementsAre("example.org|example.org||443/tcp|https|direct_sni|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T11:00:00.000Z|5,105,1050",
                          "example.org|example.org||443/udp|quic|none|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T09:00:00.000Z|1,7,70"));
}

TEST(GroupDestinationsTest, NamesWithoutRegistrableDomainGroupByIP) {
  // A single-label name and a name that is itself a public suffix fall back to the IP and
  // merge with the address-only row of the same IP, port and protocol; the names are dropped.
  const std::vector<Destination> stored = {
      StoredDest("", "192.0.2.9", 8080, "tcp", "none", kT1, kT1),
      StoredDest("printer", "192.0.2.9", 8080, "tcp", "reverse_dns", kT2, kT2),
      StoredDest("co.uk", "192.0.2.9", 8080, "tcp", "none", kT1, kT1),
      StoredDest("", "192.0.2.9", 8081, "tcp", "none", kT1, kT1),
      StoredDest("", "2001:db8::9", 8080, "tcp", "none", kT1, kT1),
  };
  // The first three rows merge into one with a count of 3; "printer" supplies both the later
  // last_seen and the reverse_dns attribution. The other two entries tie on last_seen and so keep
  // their input order.
  EXPECT_THAT(Digests(GroupDestinations(stored)),
              ElementsAre("||192.0.2.9|8080/tcp|http|reverse_dns|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T10:00:00.000Z|3,0,0",
                          "||192.0.2.9|8081/tcp||none|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T09:00:00.000Z|1,0,0",
                          "||2001:db8::9|8080/tcp|http|none|"
                          "2024-05-01T09:00:00.000Z..2024-05-01T09:00:00.000Z|1,0,0"));
}

TEST(GroupDestinationsTest, KeyPartsCompareExactly) {
  // Same registrable domain, but the protocol differs in case or the port differs.
  const std::vector<Destination> stored = {
      StoredDest("a.example.org", "192.0.2.1", 443, "tcp", "none", kT1, kT1),
      StoredDest("b.example.org", "192.0.2.1", 443, "TCP", "none", kT1, kT1),
      StoredDest("c.example.org", "192.0.2.1", 444, "tcp", "none", kT1, kT1),
  };
  // Three rows must give three groups. Folding "TCP" to "tcp" would merge the first two and leave
  // only two.
  EXPECT_EQ(GroupDestinations(stored).size(), 3u);
}

// Attributions are ranked, and a merge keeps the higher rank whether it arrives first or second.
// Among the DNS kinds the cases give dns_query below dns_other_app below dns_correlated.
TEST(GroupDestinationsTest, BestAttributionWinsWhicheverComesFirst) {
  struct Case {
    std::string first, second, want;
  };
  const std::vector<Case> cases = {
      {"none", "none", "none"},
      {"none", "reverse_dns", "reverse_dns"},
      {"dns_correlated", "none", "dns_correlated"},
      {"dns_correlated", "dns_correlated", "dns_correlated"},
      {"reverse_dns", "direct_http_host", "direct_http_host"},
      {"direct_sni", "direct_http_host", "direct_sni"},
      // A name asked of a DNS server says least of all named evidence; a borrowed name less
      // than the application's own.
      {"dns_query", "direct_sni", "direct_sni"},
      {"dns_correlated", "dns_query", "dns_correlated"},
      {"dns_query", "dns_other_app", "dns_other_app"},
      {"dns_other_app", "dns_correlated", "dns_correlated"},
      {"none", "dns_other_app", "dns_other_app"},
  };
  for (const auto& c : cases) {
    // The two names differ but share registrable domain, port and protocol, so they always land in
    // one group and the attribution is the only thing a case varies.
    const auto grouped = GroupDestinations({
        StoredDest("a.example.org", "192.0.2.1", 443, "tcp", c.first, kT1, kT1),
        StoredDest("b.example.org", "192.0.2.2", 443, "tcp", c.second, kT1, kT1),
    });
    // A fatal check, because the next line indexes the first group.
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].attribution, c.want) << c.first << " then " << c.second;
  }
}

// The order is by last_seen, newest first. Equal times must keep the order in which their keys
// first appeared, so the sort has to be stable or break ties by that position.
TEST(GroupDestinationsTest, NewestFirstWithTiesInFirstAppearanceOrder) {
  const std::vector<Destination> stored = {
      StoredDest("", "192.0.2.1", 1, "tcp", "none", kT1, kT2),
      StoredDest("", "192.0.2.2", 1, "tcp", "none", kT1, kT3),
      StoredDest("", "192.0.2.3", 1, "tcp", "none", kT1, kT1),
      StoredDest("", "192.0.2.4", 1, "tcp", "none", kT1, kT2),
      StoredDest("", "192.0.2.5", 1, "tcp", "none", kT1, kT3),
      // Merging a newer sighting into the first key moves that entry up, but it keeps its
      // first-appearance place among the entries it now ties with.
      StoredDest("", "192.0.2.4", 1, "tcp", "none", kT1, kT3),
  };
  // Each key has its own address here, so the addresses alone show the order. After the merge .2,
  // .4 and .5 tie at kT3, .1 follows at kT2 and .3 at kT1.
  std::vector<std::string> ips;
  for (const auto& d : GroupDestinations(stored)) ips.push_back(d.ip);
  EXPECT_THAT(ips, ElementsAre("192.0.2.2", "192.0.2.4", "192.0.2.5", "192.0.2.1", "192.0.2.3"));
}

// An application without destinations becomes a null list in the plain form and an empty list in
// the grouped form. JSON readers see the difference as null against [], so the two must not be
// folded together.
TEST(ToExportTest, KeepsRowOrderAndTellsNullFromEmptyLists) {
  const AppRow with_dests =
      testing::Row("B", "org.b", "macos", {"b", "b-helper"},
                   {StoredDest("x.example.org", "192.0.2.1", 443, "tcp", "none", kT1, kT1),
                    StoredDest("y.example.org", "192.0.2.1", 443, "tcp", "none", kT1, kT2)});
  const AppRow bare = testing::Row("A", "", "linux", {}, {});
  // B is put before A so that any sorting by name inside ToExport would show up.
  const std::vector<AppRow> rows = {with_dests, bare};

  const auto plain = ToExport(rows, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].name, "B");
  EXPECT_THAT(plain[0].processes, ElementsAre("b", "b-helper"));
  ASSERT_TRUE(plain[0].destinations.has_value());
  EXPECT_EQ(plain[0].destinations->size(), 2u);
  EXPECT_FALSE(plain[1].destinations.has_value());

  const auto grouped = ToExport(rows, true);
  // Both destinations of B fall under example.org on 443/tcp, so the two plain entries become one.
  ASSERT_EQ(grouped[0].destinations->size(), 1u);
  ASSERT_TRUE(grouped[1].destinations.has_value());
  EXPECT_TRUE(grouped[1].destinations->empty());

  // Compact layout keeps the expected text to one line, with no indentation to match.
  auto json = [](const std::vector<ExportApp>& apps) {
    return json::Serialize(ToJSON(apps), json::Layout::kCompact).value();
  };
  // The empty process list is written as null, while the empty bundle id leaves its key out
  // altogether.
  EXPECT_EQ(json({plain[1]}),
            R"([{"name":"A","platform":"linux","processes":null,"destinations":null}])");
  EXPECT_EQ(json({grouped[1]}),
            R"([{"name":"A","platform":"linux","processes":null,"destinations":[]}])");
  // With no rows the whole document is an empty array in both forms, not null.
  EXPECT_EQ(json(ToExport({}, false)), "[]");
  EXPECT_EQ(json(ToExport({}, true)), "[]");
}

// Both applications hold the same destination with a count of 4. The first must stay at 4 and the
// second reach 4+4=8; a grouping table carried over from one application to the next would mix
// these sums.
TEST(ToExportTest, GroupingStaysWithinOneApplication) {
  const Destination shared =
      StoredDest("a.example.org", "192.0.2.1", 443, "tcp", "none", kT1, kT1, 4);
  const auto apps = ToExport({testing::Row("one", "", "linux", {}, {shared}),
                              testing::Row("two", "", "linux", {}, {shared, shared})},
                             true);
  EXPECT_EQ(apps[0].destinations->at(0).count, 4);
  EXPECT_EQ(apps[1].destinations->at(0).count, 8);
}

// --- writers -------------------------------------------------------------------------------

std::string WriteWith(Status (*writer)(std::ostream&, const std::vector<ExportApp>&),
                      const std::vector<ExportApp>& apps) {
  // Takes the writers that share this signature; a writer that also needs a window has to be
  // called directly.
  std::ostringstream out;
  const Status st = writer(out, apps);
  // A non-fatal check, since the fatal ASSERT form can't be used in a function that returns a
  // value. The message after it is evaluated only on failure, so error() is read only when there
  // is an error.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out.str();
}

TEST(WriteJSONTest, Golden) {
  // Even an empty list ends with a line feed.
  EXPECT_EQ(WriteWith(WriteJSON, {}), "[]\n");
  const std::string got = WriteWith(WriteJSON, testing::SmallInventory());
  EXPECT_EQ(got, testing::ReadGolden("small.json", got));
}

// The JSON documents are written an application at a time, each object serialised on its own
// and indented to its place: the bytes must be the library's for the whole list at once,
// whatever the texts hold (line breaks and quotes inside them, empty and null lists).
TEST(JSONDocumentTest, AppByAppIsTheWholeListSerialisedAtOnce) {
  // The extra entries start from the ordinary inventory, so the awkward texts also have to come
  // out right after normal neighbours.
  std::vector<ExportApp> hostile = testing::SmallInventory();
  // The name holds a line break followed by spaces and a brace, the shape of an indented JSON
  // line. Indenting must act on the line breaks between tokens and leave the escaped ones inside
  // strings alone.
  hostile.push_back(testing::App("two\nlines \"quoted\"\n  {indented}", "", "linux", {"a\nb"},
                                 std::vector<ExportDest>{}));
  hostile.push_back(testing::App("\n", "b\n", "linux", {}));
  const store::Window window{
      .kind = store::Window::Kind::kSeen, .start = "2024-05-01T00:00:00.000Z", .by_target = false};
  // Three lists, two windows and two layouts give twelve combinations. The empty list matters
  // because no application is there to trigger the opening of the array.
  for (const auto& apps : {std::vector<ExportApp>{}, testing::SmallInventory(), hostile}) {
    for (const store::Window& w : {store::Window{}, window}) {
      for (const json::Layout layout : {json::Layout::kIndented, json::Layout::kCompact}) {
        std::ostringstream out;
        const std::unique_ptr<Document> doc = NewJSONDocument(out, w, layout);
        const Status st = WriteEach(*doc, apps);
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        // The document ends its output with a line feed that Serialize does not add, hence the one
        // appended to the expected text.
        EXPECT_EQ(out.str(), json::Serialize(ToJSON(apps, w), layout).value() + "\n")
            << apps.size() << " applications, layout " << static_cast<int>(layout);
      }
    }
  }
}

TEST(WriteCSVTest, Golden) {
  const std::string header =
      "app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,"
      "attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech\n";
  // The header is written even when there are no applications, so an empty report still names its
  // columns.
  EXPECT_EQ(WriteWith(WriteCSV, {}), header);
  const std::string got = WriteWith(WriteCSV, testing::SmallInventory());
  EXPECT_EQ(got, testing::ReadGolden("small.csv", got));
}

// A fleet's report holds one application per host: the host comes last (after the window's
// columns, so every other column keeps its place), and only when the rows have hosts.
TEST(WriteCSVTest, HostColumnWhenRowsHaveHosts) {
  const ExportDest dest{.domain = "a.example",
                        .registrable_domain = "",
                        .ip = "192.0.2.1",
                        .port = 443,
                        .protocol = "tcp",
                        .l7 = "",
                        .attribution = "none",
                        .first_seen = "2024-05-01T00:00:00.000Z",
                        .last_seen = "2024-05-01T00:00:00.000Z",
                        .count = 1};
  // The two applications are identical but for the host set below, so each row can be told apart
  // only by its last column.
  std::vector<ExportApp> apps = {testing::App("curl", "", "linux", {"curl"}, {{dest}}),
                                 testing::App("curl", "", "linux", {"curl"}, {{dest}})};
  apps[0].host = "web-1";
  // An escape byte and a byte that is not valid UTF-8 show that the host gets the same visible
  // escaping as other text: it comes out as db\x1b\xff in plain characters.
  apps[1].host = "db\x1b\xFF";
  const std::string row =
      "curl,,linux,curl,a.example,,192.0.2.1,443,tcp,,none,1,0,0,2024-05-01T00:00:00.000Z,"
      "2024-05-01T00:00:00.000Z,,false";
  const std::string header =
      "app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,"
      "attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech";
  EXPECT_EQ(WriteWith(WriteCSV, apps),
            header + ",host\n" + row + ",web-1\n" + row + ",db\\x1b\\xff\n");
  std::ostringstream windowed;
  // A window adds its two columns between ech and host. The kind is written as the word "seen" and
  // the start is written as given.
  const store::Window window{.kind = store::Window::Kind::kSeen,
                             .start = "2024-04-30T00:00:00.000Z"};
  ASSERT_TRUE(WriteWindowCSV(windowed, apps, window).has_value());
  EXPECT_EQ(windowed.str(), header + ",window,window_start,host\n" + row +
                                ",seen,2024-04-30T00:00:00.000Z,web-1\n" + row +
                                ",seen,2024-04-30T00:00:00.000Z,db\\x1b\\xff\n");
  // A local inventory has no host column.
  for (ExportApp& app : apps) app.host.clear();
  // With both hosts cleared the header loses its host column too, so header and rows keep the same
  // number of columns.
  EXPECT_EQ(WriteWith(WriteCSV, apps), header + "\n" + row + "\n" + row + "\n");
}

TEST(WriteMarkdownTest, Golden) {
  // With no applications the Markdown is the title line alone.
  EXPECT_EQ(WriteWith(WriteMarkdown, {}), "# vantrel — application network inventory\n");
  const std::string got = WriteWith(WriteMarkdown, testing::SmallInventory());
  EXPECT_EQ(got, testing::ReadGolden("small.md", got));
}

TEST(WriteCSVTest, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string field, want;
  };
  // Quoting depends on position: a leading space needs it and a trailing one does not, and \. is
  // quoted only when it is the whole field. A leading = or - gets an apostrophe in front instead
  // of quotes, while x=1 is left alone because its sign is not first.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      // Line breaks and other invisible characters are shown as escapes, so they need no quotes.
      {"two\nlines\r", "two\\nlines\\r"},
      {" lead", "\" lead\""},
      {"\tlead", "\\tlead"},
      {"\xC2\xA0nbsp", "\\u00a0nbsp"},
      {"\xE3\x80\x80ideographic", "\\u3000ideographic"},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {".\\", ".\\"},
      {"\xFF lead", "\\xff lead"},
      {"=1+1", "'=1+1"},
      {"-1", "'-1"},
      {"x=1", "x=1"},
  };
  for (const auto& c : cases) {
    const std::string text = WriteWith(WriteCSV, {testing::App(c.field, "", "p", {})});
    // Everything up to the first line feed is the header, whose column names contain no line
    // breaks.
    const std::string row = text.substr(text.find('\n') + 1);
    // An application with no destinations still gets one row. Platform is the third of 18 columns,
    // so 15 commas follow it, and even ech is empty instead of false.
    EXPECT_EQ(row, c.want + ",,p,,,,,,,,,,,,,,,\n") << c.field;
  }
}

TEST(WriteCSVTest, HostileFieldsRoundTripAcrossBufferBoundaries) {
  std::vector<ExportApp> apps;
  // The long entries make fields cross the writer's buffer: 5000 quotes double to 10000 and gain
  // two enclosing ones, and the 4095 letters put the comma that forces quoting at the very end of
  // the field.
  const std::vector<std::string> hostile = {"\"",
                                            ",",
                                            "\n",
                                            "\r\n",
                                            " ",
                                            "\\.",
                                            "a\"b,c\nd",
                                            std::string(5000, '"'),
                                            std::string(4095, 'x') + ",",
                                            "</script>",
                                            "\xFF\xFE"};
  // Two destinations per application give two rows each, so 11 texts yield 22 rows under the
  // header.
  for (const auto& text : hostile) {
    ExportDest d;
    d.domain = text;
    d.ip = "192.0.2.1";
    d.port = 1;
    d.protocol = "tcp";
    apps.push_back(testing::App(text, text, "linux", {text, text}, std::vector{d, d}));
  }
  const auto rows = testing::ReadCsv(WriteWith(WriteCSV, apps));
  ASSERT_EQ(rows.size(), 1 + 2 * hostile.size());
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Skips the header and steps over the second row of each pair, so i=2 reads row 5.
    const auto& row = rows[1 + 2 * i];
    ASSERT_EQ(row.size(), 18u);
    // What comes back is the text as shown: line breaks and invalid bytes as escapes.
    const std::string shown = EscapeForTerminal(hostile[i]);
    // None of these texts starts with a formula sign, so the escaped text comes back without an
    // added apostrophe.
    EXPECT_EQ(row[0], shown);
    EXPECT_EQ(row[3], shown + ", " + shown);
    EXPECT_EQ(row[4], shown);
    EXPECT_EQ(row[7], "1");
  }
}

// A stream buffer that takes `limit` bytes and then refuses everything, counting the calls
// that reach it.
class LimitedBuf : public std::streambuf {
 public:
  // No put area is set, so each character and each block written to the buffer reaches overflow or
  // xsputn at once and is counted.
  explicit LimitedBuf(std::size_t limit) : limit_(limit) {}
  std::string data;
  // Counts refused calls as well as accepted ones, including single characters that arrive through
  // overflow.
  int calls = 0;

 protected:
  // Accepts what still fits and returns that count. With a limit of 10 and 4 bytes held, a write
  // of 8 takes 6 and returns 6; the short count is what makes the stream go bad. The data never
  // grows past the limit, so the subtraction can't wrap.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++calls;
    const auto room = static_cast<std::streamsize>(limit_ - data.size());
    const std::streamsize taken = std::min(n, room);
    data.append(s, static_cast<std::size_t>(taken));
    return taken;
  }
  // An end-of-file argument carries no character, so it reports success without writing. A real
  // character goes through xsputn to share its limit and its count.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  // The total over the buffer's life, not an allowance per call.
  std::size_t limit_;
};

TEST(WritersTest, StreamFailuresAreReported) {
  const auto apps = testing::SmallInventory();
  // The three functions have one type, which is what lets the braced list deduce a single function
  // pointer.
  for (auto writer : {WriteJSON, WriteCSV, WriteMarkdown}) {
    // The limits fail at the first byte, within the opening bytes and further in. Each must stay
    // below the length of the shortest document, or the write would succeed.
    for (std::size_t limit : {0, 10, 300}) {
      LimitedBuf buf(limit);
      // Built anew each round because a failed stream stays failed.
      std::ostream out(&buf);
      const Status st = writer(out, apps);
      ASSERT_FALSE(st.has_value()) << limit;
      EXPECT_EQ(st.error().Message(), "write output: stream refused the bytes");
      EXPECT_TRUE(st.error().Is(ErrorCode::kIO));
    }
  }
}

TEST(WriteMarkdownTest, NothingIsWrittenAfterTheFirstFailure) {
  // A limit of 0 refuses the very first byte, so calls shows how many attempts were made while
  // data shows that nothing got through.
  LimitedBuf buf(0);
  std::ostream out(&buf);
  ASSERT_FALSE(WriteMarkdown(out, testing::SmallInventory()).has_value());
  EXPECT_EQ(buf.calls, 1);  // the title, and nothing after it
  EXPECT_EQ(buf.data, "");
}

TEST(WriteCSVTest, StopsAtTheFirstFailingWrite) {
  LimitedBuf buf(5000);
  std::ostream out(&buf);
  // A row is 26 bytes ("app", two commas, "linux", 15 commas and a line feed), so 2000 of them
  // make about 52000, far more than the limit. A writer that kept going would have many more
  // buffers to send.
  std::vector<ExportApp> apps(2000, testing::App("app", "", "linux", {}));
  ASSERT_FALSE(WriteCSV(out, apps).has_value());
  // The second buffer is taken only in part, filling the limit exactly before the failure is
  // reported.
  EXPECT_EQ(buf.data.size(), 5000u);
  EXPECT_EQ(buf.calls, 2);  // one full buffer, then the one that failed
}

TEST(JoinTest, CommaAndDash) {
  EXPECT_EQ(JoinComma({}), "");
  EXPECT_EQ(JoinComma({"a"}), "a");
  // An empty item keeps its place between separators, so the number of items can still be read
  // from the result.
  EXPECT_EQ(JoinComma({"a", "", "c"}), "a, , c");
  EXPECT_EQ(OrDash(""), "—");
  EXPECT_EQ(OrDash("x"), "x");
}

}  // namespace
}  // namespace vantrel::report

namespace vantrel::report {
namespace {

// A destination whose connection used ECH is marked in every writer, and a group is marked
// when any row in it is; the others stay unmarked (JSON leaves the key out).
TEST(ExportEchTest, MarkInEveryWriter) {
  store::Destination hidden =
      testing::StoredDest("real.example.org", "192.0.2.50", 443, "tcp", "dns_correlated", kT1, kT1);
  // Set on one row only, so the tests can see both that the mark appears and that it does not
  // spread to the neighbour.
  hidden.ech = true;
  const store::Destination plain =
      testing::StoredDest("www.example.org", "192.0.2.51", 443, "tcp", "direct_sni", kT1, kT1);
  // Both names share example.org, 443 and tcp: two destinations in the plain form, one in the
  // grouped form.
  const std::vector<store::AppRow> rows = {
      testing::Row("Browser", "", "linux", {"browser"}, {hidden, plain})};
  const std::vector<ExportApp> apps = ToExport(rows, false);

  const std::string json = WriteWith(WriteJSON, apps);
  EXPECT_THAT(json, ::testing::HasSubstr("\"bytes_in\": 0,\n        \"ech\": true\n"));
  // The first and last positions of the key are the same, so it occurs exactly once, and the check
  // above has already shown that it is present.
  EXPECT_EQ(json.find("\"ech\""), json.rfind("\"ech\""));

  const auto csv = testing::ReadCsv(WriteWith(WriteCSV, apps));
  ASSERT_EQ(csv.size(), 3u);  // the header and two rows
  // Index 17 is the last of the 18 columns and index 4 is the domain. Unlike JSON, CSV writes
  // false for the unmarked row.
  EXPECT_EQ(csv[0][17], "ech");
  EXPECT_EQ(csv[1][4] + " " + csv[1][17], "real.example.org true");
  EXPECT_EQ(csv[2][4] + " " + csv[2][17], "www.example.org false");

  // The mark shares the attribution's cell instead of taking a column, so marked and unmarked rows
  // have the same number of cells.
  EXPECT_THAT(WriteWith(WriteMarkdown, apps),
              ::testing::HasSubstr("| real.example.org | 192.0.2.50 | 443 | tcp | https | "
                                   "dns\\_correlated (ECH) |"));
  // The count follows the attribution directly, which leaves no room for a mark on this row.
  EXPECT_THAT(WriteWith(WriteMarkdown, apps),
              ::testing::HasSubstr("| www.example.org | 192.0.2.51 | 443 | tcp | https | "
                                   "direct\\_sni | 1 |"));

  const std::vector<ExportApp> grouped = ToExport(rows, true);
  ASSERT_EQ(grouped[0].destinations->size(), 1u);
  // One marked row out of two is enough to mark the group.
  EXPECT_TRUE(grouped[0].destinations->at(0).ech);
}

}  // namespace
}  // namespace vantrel::report
