/*
 * Checks the exact text written for recorded runs, both as a list and one run at a time, and the
 * contacts drawn from a run's destinations. Each test builds its records in memory, writes them to
 * a string stream and compares the whole output, so a changed space, line break or block order
 * fails it. Dest fills in what the rows have in common, and the tests share no other state.
 */
#include "report/run_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel::report {
namespace {

// Flows, bytes out and bytes in are fixed at 1, 10 and 20, which is why each expected row ends in
// those numbers. Executable, package, unit and container are not set here; a test that needs them
// assigns them afterwards.
store::RunDestination Dest(std::string process, std::string domain, std::string ip,
                           std::int64_t port, std::string proto, model::Attribution a) {
  // Designated initializers must follow the order in which the struct declares its fields, so
  // reordering those fields breaks this helper.
  return store::RunDestination{.process = std::move(process),
                               .domain = std::move(domain),
                               .registrable_domain = "",
                               .ip = std::move(ip),
                               .port = port,
                               .protocol = std::move(proto),
                               .attribution = a,
                               .flows = 1,
                               .bytes_out = 10,
                               .bytes_in = 20};
}

// One block per process, each aligned on its own; text from packets and processes escaped for the
// terminal.
TEST(RunTableTest, OneBlockPerProcessWithEscapedText) {
  // Exit status 130 is 128 + 2, the shell's convention for a process ended by signal 2, and the
  // expected text names that signal.
  const store::RunRecord run{.id = 4,
                             .command = "make \x1b[2Jinstall",
                             .started_at = "2026-01-01T00:00:00.000Z",
                             .ended_at = "2026-01-01T00:00:09.000Z",
                             .exit_status = 130};
  const std::vector<store::RunDestination> destinations = {
      Dest("curl", "api.example.org", "192.0.2.1", 443, "tcp", model::Attribution::kDirectSni),
      Dest("curl", "api.example.org", "192.0.2.53", 53, "udp", model::Attribution::kDnsQuery),
      Dest("ev\x07il", "x\x1b.example", "192.0.2.9", 80, "tcp",
           model::Attribution::kDirectHttpHost),
  };
  std::ostringstream out;
  // No lookups are passed, so no "looked up" line is expected under either block.
  WriteRun(out, run, destinations);
  // Columns are measured after escaping: the ESC byte becomes the four characters \x1b, making the
  // second domain 13 wide, so DOMAIN is followed by 9 spaces (13 + 2 - 6). The BEL byte is
  // expected in its short form, \a.
  EXPECT_EQ(out.str(),
            "Run 4: make \\x1b[2Jinstall\n"
            "  started 2026-01-01T00:00:00.000Z, ended 2026-01-01T00:00:09.000Z, exit status 130 "
            "(signal 2)\n"
            "\n"
            "curl\n"
            "  DOMAIN           IP          PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
            "  api.example.org  192.0.2.1   443   tcp    direct_sni   1      10   20\n"
            "  api.example.org  192.0.2.53  53    udp    dns_query    1      10   20\n"
            "\n"
            "ev\\ail\n"
            "  DOMAIN         IP         PORT  PROTO  ATTRIBUTION       FLOWS  OUT  IN\n"
            "  x\\x1b.example  192.0.2.9  80    tcp    direct_http_host  1      10   20\n");

  const std::vector<Contact> contacts = RunContacts(destinations);
  // An ASSERT, not an EXPECT: with fewer contacts the indexing below would read past the end.
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0].process, "curl");
  EXPECT_EQ(contacts[0].label, "direct_sni");
  // A DNS server named by the question asked is a contact by its address alone.
  EXPECT_EQ(contacts[1].domain, "");
  EXPECT_EQ(contacts[1].registrable_domain, "");
  EXPECT_EQ(contacts[1].ip, "192.0.2.53");
  EXPECT_EQ(contacts[1].label, "dns_query");
  EXPECT_EQ(contacts[1].port, 53);
  EXPECT_EQ(contacts[2].protocol, "tcp");
}

// Outside text in the run tables is cut as the inventory's cells are: a long command, process or
// server name gives a line of bounded width.
TEST(RunTableTest, LongTextIsCutAsCellsAre) {
  // Parentheses matter here: with braces, std::string would take the two values as a list of
  // characters instead of a count and a fill.
  const std::string huge(64 * 1024, 'c');
  // 59 letters and the ellipsis make 60 code points but 62 bytes in UTF-8, so a cut or padding
  // counted in bytes would not match.
  const std::string cut = std::string(59, 'c') + "\u2026";
  const store::RunRecord run{.id = 7,
                             .command = huge,
                             .started_at = "2026-01-01T00:00:00.000Z",
                             .ended_at = "2026-01-01T00:00:01.000Z",
                             .exit_status = 0};
  std::ostringstream list;
  WriteRunList(list, {run});
  EXPECT_EQ(list.str(),
            "  RUN  STARTED                   EXIT  DESTINATIONS  COMMAND\n"
            "  7    2026-01-01T00:00:00.000Z  0     0             " +
                cut + "\n");
  std::ostringstream one;
  // The destination and the lookup carry the same process name, so both are expected in a single
  // block, the lookup below the table.
  WriteRun(one, run, {Dest(huge, huge, "192.0.2.1", 443, "tcp", model::Attribution::kDirectSni)},
           {store::RunLookup{.process = huge, .name = huge, .ip = "192.0.2.1"}});
  // The cut text appears four times: command, block heading, domain cell and looked-up name. The
  // domain column is 60 wide, so the six letters of DOMAIN need 54 spaces before the usual gap of
  // two.
  EXPECT_EQ(
      one.str(),
      "Run 7: " + cut +
          "\n"
          "  started 2026-01-01T00:00:00.000Z, ended 2026-01-01T00:00:01.000Z, exit status 0\n"
          "\n" +
          cut +
          "\n"
          "  DOMAIN" +
          std::string(54, ' ') +
          "  IP         PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
          "  " +
          cut +
          "  192.0.2.1  443   tcp    direct_sni   1      10   20\n"
          "  looked up " +
          cut + " \u2192 192.0.2.1\n");
}

// A copy of a program named like it is a block of its own under its path, and each block says
// where its executable comes from, its unit and its container.
TEST(RunTableTest, OneBlockPerExecutableWithItsFacts) {
  const store::RunRecord run{.id = 2,
                             .command = "sh job.sh",
                             .started_at = "2026-01-01T00:00:00.000Z",
                             .ended_at = "2026-01-01T00:00:01.000Z",
                             .exit_status = 0};
  store::RunDestination real =
      Dest("curl", "deb.example.org", "192.0.2.1", 443, "tcp", model::Attribution::kDirectSni);
  real.executable = "/usr/bin/curl";
  real.package = "curl";
  real.package_checked = true;
  real.unit = "backup.service";
  store::RunDestination fake =
      Dest("curl", "paste.example.net", "192.0.2.66", 443, "tcp", model::Attribution::kDirectSni);
  fake.executable = "/tmp/x/curl";
  // Checked with no package set gives "from no package", while the checked one with a package
  // names it. The nginx entry sets neither, and its heading says nothing of packages.
  fake.package_checked = true;
  store::RunDestination boxed =
      Dest("nginx", "", "192.0.2.40", 8080, "tcp", model::Attribution::kNone);
  boxed.executable = "/usr/sbin/nginx";
  // Only the first 12 of the id's 64 characters are expected in the container line, and the empty
  // pod_uid adds nothing to it.
  boxed.container = {.runtime = "docker",
                     .id = std::string(64, 'f'),
                     .name = "web",
                     .image = "nginx:1.25",
                     .pod_uid = ""};
  std::ostringstream out;
  // The order the store reads them in: by name, then executable.
  WriteRun(out, run, {fake, real, boxed},
           {store::RunLookup{.process = "curl", .name = "paste.example.net", .ip = "192.0.2.66"},
            store::RunLookup{.process = "dig", .name = "a.example", .ip = "192.0.2.7"}});
  // The curl lookup sets no executable, yet is expected only under /tmp/x/curl, whose destination
  // has the same name and address. No destination belongs to dig, so its block has no table but
  // still takes its place by name between curl and nginx. The missing nginx domain shows as a
  // dash, one code point wide, padded with 7 spaces (6 + 2 - 1).
  EXPECT_EQ(out.str(),
            "Run 2: sh job.sh\n"
            "  started 2026-01-01T00:00:00.000Z, ended 2026-01-01T00:00:01.000Z, exit status 0\n"
            "\n"
            "curl  /tmp/x/curl  from no package\n"
            "  DOMAIN             IP          PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
            "  paste.example.net  192.0.2.66  443   tcp    direct_sni   1      10   20\n"
            "  looked up paste.example.net \u2192 192.0.2.66\n"
            "\n"
            "curl  /usr/bin/curl  from package curl\n"
            "  unit: backup.service\n"
            "  DOMAIN           IP         PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
            "  deb.example.org  192.0.2.1  443   tcp    direct_sni   1      10   20\n"
            "\n"
            "dig\n"
            "  looked up a.example \u2192 192.0.2.7\n"
            "\n"
            "nginx  /usr/sbin/nginx\n"
            "  container: docker web (image nginx:1.25, id ffffffffffff)\n"
            "  DOMAIN  IP          PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
            "  \u2014       192.0.2.40  8080  tcp    none         1      10   20\n");
}

}  // namespace
}  // namespace vantrel::report
