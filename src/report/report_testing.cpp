/*
 * Builds application rows and export records from fixed or computed values, and reads golden files
 * and CSV text back for comparison. Destinations given here as plain arguments pass through
 * StoredDest, which derives the registrable domain, the application-protocol label and the
 * attribution value, so a caller cannot make them disagree with the name and port. SmallInventory
 * turns its rows into export records with ToExport, while LinuxRows and SyntheticRows return store
 * rows with app ids counted from 1. No clock or random source is used, so equal arguments give
 * equal rows. ReadGolden alone depends on the environment and the file system.
 */
#include "report/report_testing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "names/registrable.h"

namespace vantrel::report::testing {
namespace {

// Turns two counters into a UTC timestamp in May 2024. The day wraps after 28 and the milliseconds
// are derived from `seconds`, so Stamp(2, 3725) gives "2024-05-03T01:02:05.825Z". Both arguments
// must be non-negative, because % keeps the sign of a negative one.
std::string Stamp(int day, int seconds) {
  return fmt::format("2024-05-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", 1 + day % 28,
                     seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, (seconds * 37) % 1000);
}

}  // namespace

// Inverts AttributionLabel by trying ranks 0 to 6 in turn, so no second table of labels has to be
// kept in step. An attribution ranked above 6 would come back as kNone until the bound is raised.
model::Attribution AttributionOf(std::string_view label) {
  for (std::int64_t rank = 0; rank <= 6; ++rank) {
    const model::Attribution attribution = model::AttributionFromRank(rank);
    if (model::AttributionLabel(attribution) == label) return attribution;
  }
  return model::Attribution::kNone;
}

store::Destination StoredDest(std::string domain, std::string ip, std::int64_t port,
                              std::string protocol, std::string_view attribution,
                              std::string first_seen, std::string last_seen, std::int64_t count,
                              std::int64_t bytes_out, std::int64_t bytes_in) {
  store::Destination d;
  // Derived while `domain` still holds its text; after the move below, the name could no longer be
  // relied on.
  d.registrable_domain = names::Registrable(domain);
  d.domain = std::move(domain);
  d.ip = std::move(ip);
  d.port = port;
  // Needs both the port and the protocol, so it too comes before its string is moved away.
  d.l7 = store::L7Of(port, protocol);
  d.protocol = std::move(protocol);
  d.attribution = AttributionOf(attribution);
  d.first_seen = std::move(first_seen);
  d.last_seen = std::move(last_seen);
  d.count = count;
  d.bytes_out = bytes_out;
  d.bytes_in = bytes_in;
  return d;
}

// The times cover edge cases as well: one destination is seen once, with equal first and last
// times, and another spans midnight from April into May.
std::vector<ExportApp> SmallInventory() {
  std::vector<store::AppRow> rows;
  rows.push_back(
      Row("Sample Editor", "org.sample.editor", "macos", {"editor", "editor \"helper\""},
          {
              StoredDest("api.sample.org", "192.0.2.10", 443, "tcp", "direct_sni",
                         "2024-05-01T09:30:00.125Z", "2024-05-01T11:02:03.500Z", 12, 3400, 56000),
              StoredDest("", "192.0.2.77", 5555, "udp", "none", "2024-05-01T10:00:00.000Z",
                         "2024-05-01T10:00:00.000Z", 1, 60, 0),
          }));
  rows.push_back(Row("curl", "", "linux", {"curl"}, {}));
  // The byte C3 opens a two-byte UTF-8 sequence that "(" cannot continue, which makes the first
  // process name invalid. The second is a backslash and a dot, for writers that escape
  // backslashes.
  rows.push_back(
      Row("evil</script><!--", "x.y&z", "linux", {"proc\xC3(", "\\."},
          {
              StoredDest("tracker.example.co.uk", "2001:db8::7", 8443, "tcp", "dns_correlated",
                         "2024-04-30T23:59:59.999Z", "2024-05-01T00:00:00.000Z", 3, 0, 4096),
          }));
  return ToExport(rows, false);
}

// Golden files may depend on the order of the add calls, since it fixes both the row order and the
// app ids.
std::vector<store::AppRow> LinuxRows() {
  const std::string docker_id(64, 'a');
  // 16 characters plus 48 make 64, the same length as the Docker id above.
  const std::string kube_id = "0123456789abcdef" + std::string(48, '9');
  std::vector<store::AppRow> rows;
  // Appends one row and fills it in place. The reference `row` is not kept beyond the call,
  // because a later emplace_back may move the rows to new storage.
  const auto add = [&rows](std::string name, std::string bundle, std::vector<std::string> exes,
                           std::string package, std::vector<std::string> units,
                           model::Container container, std::vector<store::Destination> dests) {
    store::AppRow& row = rows.emplace_back();
    // The size already counts the new row, so the first id is 1.
    row.app_id = static_cast<std::int64_t>(rows.size());
    row.name = std::move(name);
    row.bundle_id = std::move(bundle);
    row.platform = "linux";
    // The process name is the part after the last slash: "/usr/bin/python3.11" gives "python3.11".
    // With no slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole text. This
    // has to run before `exes` is moved.
    for (const std::string& exe : exes) row.processes.push_back(exe.substr(exe.rfind('/') + 1));
    row.executables = std::move(exes);
    row.package = std::move(package);
    // The default for a host program; rows for containers set it back to false right after their
    // add call, while rows.back() is still theirs.
    row.package_checked = true;
    row.units = std::move(units);
    row.container = std::move(container);
    row.destinations = std::move(dests);
  };
  const auto dest = [](std::string domain, std::string ip, std::int64_t port) {
    return StoredDest(std::move(domain), std::move(ip), port, "tcp", "direct_sni",
                      "2026-12-01T08:00:00.000Z", "2026-12-02T09:00:00.000Z", 2, 100, 2000);
  };
  add("curl", "", {"/tmp/x/curl"}, "", {}, {}, {dest("paste.example.net", "192.0.2.66", 443)});
  add("curl", "", {"/usr/bin/curl"}, "curl", {"cron.service"}, {},
      {dest("deb.example.org", "192.0.2.20", 443)});
  add("Editor", "org.example.Editor", {"/usr/bin/example-editor"}, "example-editor",
      {"app-gnome-org.example.Editor-4242.scope"}, {},
      {dest("updates.example.org", "192.0.2.30", 443)});
  add("nginx", "", {"/usr/sbin/nginx"}, "", {"docker-" + docker_id + ".scope"},
      {.runtime = "docker", .id = docker_id, .name = "web", .image = "nginx:1.25", .pod_uid = ""},
      {dest("", "192.0.2.40", 8080)});
  // A container's files are not the host's: no package lists speak for them.
  rows.back().package_checked = false;
  add("python3", "", {"/usr/bin/python3.11"}, "python3.11-minimal",
      {"backup.service", "cron.service"}, {}, {dest("backup.example.com", "192.0.2.50", 443)});
  add("server", "", {"/app/server"}, "", {},
      {.runtime = "containerd",
       .id = kube_id,
       .name = "",
       .image = "",
       .pod_uid = "8f3c2a10-1111-4222-8333-444455556666"},
      {});
  // As for the nginx row: the executable lives in the container's file system.
  rows.back().package_checked = false;
  return rows;
}

// Leaves the app id, executables, package, units and container at their defaults; tests that need
// those set them on the result.
store::AppRow Row(std::string name, std::string bundle, std::string platform,
                  std::vector<std::string> processes, std::vector<store::Destination> dests) {
  store::AppRow row;
  row.name = std::move(name);
  row.bundle_id = std::move(bundle);
  row.platform = std::move(platform);
  row.processes = std::move(processes);
  row.destinations = std::move(dests);
  return row;
}

// Leaving out `dests` gives an absent list, which is a different value from a list that is present
// but empty.
ExportApp App(std::string name, std::string bundle, std::string platform,
              std::vector<std::string> processes, std::optional<std::vector<ExportDest>> dests) {
  ExportApp app;
  app.name = std::move(name);
  app.bundle_id = std::move(bundle);
  app.platform = std::move(platform);
  app.processes = std::move(processes);
  app.destinations = std::move(dests);
  return app;
}

std::vector<store::AppRow> SyntheticRows(int apps, int dests) {
  static const char* const kSubs[] = {"api", "cdn", "www", "img", "telemetry", "auth", "static"};
  static const char* const kBases[] = {"example.org", "example.net", "example.co.uk", "sample.org",
                                       "sample.com"};
  static const char* const kLabels[] = {"direct_sni", "dns_correlated", "none", "reverse_dns",
                                        "direct_http_host"};
  struct Port {
    int port;
    const char* protocol;
  };
  static const Port kPorts[] = {{443, "tcp"},  {443, "udp"},  {80, "tcp"}, {53, "udp"},
                                {8443, "tcp"}, {5555, "tcp"}, {993, "tcp"}};

  std::vector<store::AppRow> rows;
  rows.reserve(static_cast<std::size_t>(apps));
  for (int a = 0; a < apps; ++a) {
    store::AppRow row;
    row.app_id = a + 1;
    // Applications 13, 110, 207 and so on get the markup name, so an inventory needs at least 14
    // applications to contain one.
    row.name =
        a % 97 == 13 ? fmt::format("Notes </script> (beta {})", a) : fmt::format("App {:04d}", a);
    // One application in seven, starting with index 3, keeps an empty bundle id.
    if (a % 7 != 3) row.bundle_id = fmt::format("org.vendor{}.app{}", a % 23, a);
    row.platform = a % 2 == 0 ? "macos" : "linux";
    // Gives one to three processes: the bound is inclusive, so a remainder of 0 still yields one.
    for (int p = 0; p <= a % 3; ++p) row.processes.push_back(fmt::format("app{}-{}", a, p));
    for (int d = 0; d < dests; ++d) {
      std::string domain;
      // The tenth destination of each ten stays without a name and is known by its address alone.
      if (d % 10 != 9) {
        domain = fmt::format("{}{}.{}", kSubs[(a + d) % 7], d % 5, kBases[(a * 3 + d) % 5]);
      }
      // The + 1 after the remainder keeps the host part from being 0: IPv4 ends in 1 to 254, and
      // IPv6 in 1 to ffff. For a = 1, d = 3 the sum is divisible by 4 and the address is
      // 2001:db8::36.
      std::string ip = (a + d) % 4 == 0 ? fmt::format("2001:db8::{:x}", (a * 50 + d) % 65535 + 1)
                                        : fmt::format("192.0.2.{}", (a * 7 + d) % 254 + 1);
      const Port& port = kPorts[(a + 2 * d) % 7];
      // The last time falls two calendar days after the first, whatever the seconds are, so the
      // pair stays in order. The byte counts are widened before multiplying, so large indices do
      // not overflow int.
      row.destinations.push_back(StoredDest(
          std::move(domain), std::move(ip), port.port, port.protocol, kLabels[(a + d) % 5],
          Stamp(a % 5, (a * 13 + d * 101) % 40000), Stamp(a % 5 + 2, (a * 17 + d * 211) % 80000),
          1 + (a * d) % 500, static_cast<std::int64_t>(a) * 1000 + d,
          static_cast<std::int64_t>(d) * 100000 + a));
    }
    // The order the inventory query gives: named first, by name ignoring case, then port.
    std::stable_sort(row.destinations.begin(), row.destinations.end(),
                     [](const store::Destination& x, const store::Destination& y) {
                       // false sorts before true, which puts named destinations ahead of the
                       // address-only ones. Ties on name and port keep the order in which they
                       // were generated.
                       return std::tuple(x.domain.empty(), ToLowerASCII(x.domain), x.port) <
                              std::tuple(y.domain.empty(), ToLowerASCII(y.domain), y.port);
                     });
    rows.push_back(std::move(row));
  }
  return rows;
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// mismatch with any non-empty `actual`.
std::string ReadGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VANTREL_REPORT_TESTDATA) + "/" + name;
  // The variable's presence is what counts, even with an empty value. The temporary stream is
  // closed at the end of its statement, so the read below sees the complete file; binary mode
  // keeps line endings unchanged.
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small state machine over single characters. The line a,"b ""c"", d" gives two fields: a, and b
// "c", d. The text must end with a line feed, since a record counts as finished there; empty text
// gives no records.
std::vector<std::vector<std::string>> ReadCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The pair has to be tested before the lone quote, or the first of the two would close the
      // field. The extra ++i skips the second.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !was_quoted) {
      // Elsewhere in a field a quote falls through to the last branch and is kept as text, as in
      // x"y.
      quoted = was_quoted = true;
    } else if (c == ',' || c == '\n') {
      // The exchange empties `field` for the next one, so two commas in a row yield an empty
      // field.
      rows.back().push_back(std::exchange(field, {}));
      was_quoted = false;
      if (c == '\n') rows.emplace_back();
    } else {
      field += c;
    }
  }
  rows.pop_back();  // after the last line feed
  return rows;
}

}  // namespace vantrel::report::testing
