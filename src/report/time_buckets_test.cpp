/*
 * Compares each report format with expected text written out in full, so that a change of spacing,
 * rounding or escaping in a writer fails a test. HourReport builds the shared fixture, Written
 * runs a writer that takes a stream and a report, and the tests compare what it returns with raw
 * string literals. The HTML writer also wants a generation time, so it is called directly; its
 * head is probed by searches and its body compared whole. The last two tests cover a report
 * without applications and a stream that is already bad.
 */
#include "report/time_buckets.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vantrel::report {
namespace {

using store::Bucket;

// Mail by hour from 08:00, with its two destinations (one named with markup, a formula's
// sign and a control character; one an IPv6 address without a name).
BucketReport HourReport() {
  BucketReport r;
  r.size = store::BucketSize::kHour;
  // In the same form as the bucket starts below; the coverage line of each text format and the
  // JSON "since" are expected to come from it.
  r.from = "2024-05-01T08";
  r.per_destination = true;
  store::AppBuckets mail;
  mail.app_id = 2;
  mail.name = "Mail";
  // These figures are written by hand and have to stay the sums of the destinations' buckets
  // below: at 09:00, 0 + 4 connections, 7 + 40000 = 40007 bytes out and 70 + 1234567 = 1234637
  // bytes in.
  mail.buckets = {Bucket{"2024-05-01T08", 3, 25, 2001}, Bucket{"2024-05-01T09", 4, 40007, 1234637}};
  store::DestinationBuckets named;
  // The dot after \x1b also ends the hex escape; a letter from a to f or a digit there would be
  // read as part of it.
  named.domain = "=x<b>|\x1b.example";
  named.ip = "192.0.2.1";
  named.port = 993;
  named.protocol = "tcp";
  // The 09:00 bucket has bytes but no connections, and its row must still appear, with a 0, in
  // every format.
  named.buckets = {Bucket{"2024-05-01T08", 3, 25, 2001}, Bucket{"2024-05-01T09", 0, 7, 70}};
  // The domain stays empty: headings then begin with the bracketed address, JSON has an empty
  // string and CSV an empty cell.
  store::DestinationBuckets address;
  address.ip = "2001:db8::1";
  address.port = 443;
  address.protocol = "udp";
  address.buckets = {Bucket{"2024-05-01T09", 4, 40000, 1234567}};
  mail.destinations = {named, address};
  r.apps = {mail};
  return r;
}

// The pointer type fits the four writers without extra arguments. EXPECT_TRUE evaluates the
// streamed message on failure alone, so error() is not asked of a status that succeeded, and the
// test goes on to compare whatever was written.
std::string Written(Status (*write)(std::ostream&, const BucketReport&), const BucketReport& r) {
  std::ostringstream out;
  const Status st = write(out, r);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out.str();
}

// An hour's start gains its minutes in both forms, while a day's start stays as it is for people
// and becomes midnight as a time.
TEST(BucketTextTest, BucketsAsPeopleAndProgramsReadThem) {
  EXPECT_EQ(BucketText("2024-05-01T08"), "2024-05-01 08:00");
  EXPECT_EQ(BucketText("2024-05-01"), "2024-05-01");
  EXPECT_EQ(BucketTime("2024-05-01T08"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(BucketTime("2024-05-01"), "2024-05-01T00:00:00Z");
}

TEST(BucketReportTest, EveryFormatOfAnApplicationAndItsDestinations) {
  const BucketReport r = HourReport();
  // Bytes are scaled by 1024: 2001 / 1024 = 1.95 shows as 2.0K, 40007 / 1024 = 39.07 as 39K and
  // 1234637 / 1048576 = 1.18 as 1.2M. The literal is raw, so \x1b here is four visible characters,
  // not the control byte of the fixture.
  EXPECT_EQ(Written(WriteBucketTable, r), R"(Traffic by hour (UTC), from 2024-05-01 08:00 on; hours without traffic are left out

Mail
  HOUR (UTC)        CONNECTIONS  OUT  IN
  2024-05-01 08:00  3            25   2.0K
  2024-05-01 09:00  4            39K  1.2M
  =x<b>|\x1b.example 192.0.2.1:993/tcp
    HOUR (UTC)        CONNECTIONS  OUT  IN
    2024-05-01 08:00  3            25   2.0K
    2024-05-01 09:00  0            7    70
  [2001:db8::1]:443/udp
    HOUR (UTC)        CONNECTIONS  OUT  IN
    2024-05-01 09:00  4            39K  1.2M
)");
  EXPECT_EQ(Written(WriteBucketJSON, r), R"({
  "by": "hour",
  "since": "2024-05-01T08:00:00Z",
  "apps": [
    {
      "app": "Mail",
      "app_id": 2,
      "buckets": [
        {
          "start": "2024-05-01T08:00:00Z",
          "connections": 3,
          "bytes_out": 25,
          "bytes_in": 2001
        },
        {
          "start": "2024-05-01T09:00:00Z",
          "connections": 4,
          "bytes_out": 40007,
          "bytes_in": 1234637
        }
      ],
      "destinations": [
        {
          "domain": "=x\u003cb\u003e|\u001b.example",
          "ip": "192.0.2.1",
          "port": 993,
          "protocol": "tcp",
          "buckets": [
            {
              "start": "2024-05-01T08:00:00Z",
              "connections": 3,
              "bytes_out": 25,
              "bytes_in": 2001
            },
            {
              "start": "2024-05-01T09:00:00Z",
              "connections": 0,
              "bytes_out": 7,
              "bytes_in": 70
            }
          ]
        },
        {
          "domain": "",
          "ip": "2001:db8::1",
          "port": 443,
          "protocol": "udp",
          "buckets": [
            {
              "start": "2024-05-01T09:00:00Z",
              "connections": 4,
              "bytes_out": 40000,
              "bytes_in": 1234567
            }
          ]
        }
      ]
    }
  ]
}
)");
  // Application rows leave domain, ip, port and protocol empty, so both scopes share one header.
  // The quote before the equals sign keeps a spreadsheet from taking the name as a formula.
  EXPECT_EQ(Written(WriteBucketCSV, r), R"(app,scope,domain,ip,port,protocol,start,connections,bytes_out,bytes_in
Mail,app,,,,,2024-05-01T08:00:00Z,3,25,2001
Mail,app,,,,,2024-05-01T09:00:00Z,4,40007,1234637
Mail,destination,'=x<b>|\x1b.example,192.0.2.1,993,tcp,2024-05-01T08:00:00Z,3,25,2001
Mail,destination,'=x<b>|\x1b.example,192.0.2.1,993,tcp,2024-05-01T09:00:00Z,0,7,70
Mail,destination,,2001:db8::1,443,udp,2024-05-01T09:00:00Z,4,40000,1234567
)");
  // The control byte is made visible first and the Markdown escaping comes after it, which is why
  // the backslash of \x1b is doubled. Square brackets are escaped too, so an IPv6 address cannot
  // turn into link syntax.
  EXPECT_EQ(Written(WriteBucketMarkdown, r), R"(# Traffic by hour (UTC)

_From 2024-05-01 08:00 on; hours without traffic are left out_

## Mail

| Hour (UTC) | Connections | Out | In |
|---|---:|---:|---:|
| 2024-05-01 08:00 | 3 | 25 | 2.0K |
| 2024-05-01 09:00 | 4 | 39K | 1.2M |

### =x\<b\>\|\\x1b.example 192.0.2.1:993/tcp

| Hour (UTC) | Connections | Out | In |
|---|---:|---:|---:|
| 2024-05-01 08:00 | 3 | 25 | 2.0K |
| 2024-05-01 09:00 | 0 | 7 | 70 |

### \[2001:db8::1\]:443/udp

| Hour (UTC) | Connections | Out | In |
|---|---:|---:|---:|
| 2024-05-01 09:00 | 4 | 39K | 1.2M |
)");
  std::ostringstream page;
  // The generation time is display text and comes out with its own zone name, although the buckets
  // are in UTC.
  ASSERT_TRUE(WriteBucketHTML(page, r, "2024-05-01 11:30:00 CEST").has_value());
  const std::string html = page.str();
  // No script and nothing from outside; a dark theme.
  EXPECT_NE(html.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">)"), std::string::npos);
  EXPECT_NE(html.find("@media (prefers-color-scheme:dark)"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Styles in the head can change without touching this literal. The title attributes keep the
  // exact counts, so 40007 and 40000 can be told apart though both show as 39K. Without a body tag
  // substr would throw, which also fails the test.
  EXPECT_EQ(html.substr(html.find("<body>")), R"(<body>
<h1>Traffic by hour (UTC)</h1>
<div class="gen">generated 2024-05-01 11:30:00 CEST · from 2024-05-01 08:00 on; hours without traffic are left out</div>
<section>
<h2>Mail</h2>
<table><thead><tr><th>Hour (UTC)</th><th>Connections</th><th>Out</th><th>In</th></tr></thead><tbody>
<tr><td>2024-05-01 08:00</td><td class="n">3</td><td class="n" title="25 bytes">25</td><td class="n" title="2001 bytes">2.0K</td></tr>
<tr><td>2024-05-01 09:00</td><td class="n">4</td><td class="n" title="40007 bytes">39K</td><td class="n" title="1234637 bytes">1.2M</td></tr>
</tbody></table>
<h3>=x&lt;b&gt;|\x1b.example 192.0.2.1:993/tcp</h3>
<table><thead><tr><th>Hour (UTC)</th><th>Connections</th><th>Out</th><th>In</th></tr></thead><tbody>
<tr><td>2024-05-01 08:00</td><td class="n">3</td><td class="n" title="25 bytes">25</td><td class="n" title="2001 bytes">2.0K</td></tr>
<tr><td>2024-05-01 09:00</td><td class="n">0</td><td class="n" title="7 bytes">7</td><td class="n" title="70 bytes">70</td></tr>
</tbody></table>
<h3>[2001:db8::1]:443/udp</h3>
<table><thead><tr><th>Hour (UTC)</th><th>Connections</th><th>Out</th><th>In</th></tr></thead><tbody>
<tr><td>2024-05-01 09:00</td><td class="n">4</td><td class="n" title="40000 bytes">39K</td><td class="n" title="1234567 bytes">1.2M</td></tr>
</tbody></table>
</section>
</body>
</html>
)");
}

// A day report over every day kept, with nothing in it, says so in each format.
TEST(BucketReportTest, AReportWithoutTrafficSaysSo) {
  // `from` stays empty, which gives the "every day kept" wording and a null "since".
  BucketReport r;
  r.size = store::BucketSize::kDay;
  EXPECT_EQ(Written(WriteBucketTable, r),
            "Traffic by day (UTC), every day kept; days without traffic are left out\n"
            "No traffic by day in the store for this window.\n");
  EXPECT_EQ(Written(WriteBucketJSON, r), "{\n  \"by\": \"day\",\n  \"since\": null,\n  \"apps\": []\n}\n");
  // The header row is written even without data, so a program reading the CSV still finds its
  // columns.
  EXPECT_EQ(Written(WriteBucketCSV, r),
            "app,scope,domain,ip,port,protocol,start,connections,bytes_out,bytes_in\n");
  EXPECT_EQ(Written(WriteBucketMarkdown, r),
            "# Traffic by day (UTC)\n\n_Every day kept; days without traffic are left out_\n\n"
            "No traffic by day in the store for this window.\n");
}

// A failing stream is the writers' error.
TEST(BucketReportTest, AStreamThatRefusesTheBytesIsAnError) {
  const BucketReport r = HourReport();
  // WriteBucketHTML has a different signature and cannot join this list, whose elements must share
  // one pointer type.
  for (const auto write : {WriteBucketTable, WriteBucketJSON, WriteBucketCSV, WriteBucketMarkdown}) {
    std::ostringstream out;
    // Set before the first write, so the stream takes no bytes at all and the writer has to notice
    // this from the stream's state.
    out.setstate(std::ios::badbit);
    const Status st = write(out, r);
    // ASSERT rather than EXPECT, because the next line reads an error that a successful status
    // does not hold.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "write output: stream refused the bytes");
  }
}

}  // namespace
}  // namespace vantrel::report
