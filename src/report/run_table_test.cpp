/*
 * Prints one run with three destinations from two processes, compares the full text, and then
 * converts the same destinations to contacts. The input holds control characters in the command, a
 * process name and a domain, so a single comparison covers escaping, alignment and the order of
 * the blocks.
 */
#include "report/run_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel::report {
namespace {

// The registrable domain is left empty and the counters are the same for every row, so the last
// three columns in the expected text read 1, 10 and 20.
store::RunDestination Dest(std::string process, std::string domain, std::string ip,
                           std::int64_t port, std::string proto, model::Attribution a) {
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
  // ESC [2J is the terminal sequence that clears the screen; it has to come out as visible text.
  // Status 130 is above 128 and so also shows signal 2.
  const store::RunRecord run{.id = 4,
                             .command = "make \x1b[2Jinstall",
                             .started_at = "2026-01-01T00:00:00.000Z",
                             .ended_at = "2026-01-01T00:00:09.000Z",
                             .exit_status = 130};
  const std::vector<store::RunDestination> destinations = {
      Dest("curl", "api.example.org", "192.0.2.1", 443, "tcp", model::Attribution::kDirectSni),
      Dest("curl", "", "192.0.2.53", 53, "udp", model::Attribution::kNone),
      Dest("ev\x07il", "x\x1b.example", "192.0.2.9", 80, "tcp",
           model::Attribution::kDirectHttpHost),
  };
  std::ostringstream out;
  WriteRun(out, run, destinations);
  // Widths count what is shown: the dash takes one column although it is three bytes in UTF-8, and
  // the escaped domain counts as 13 characters.
  EXPECT_EQ(out.str(),
            "Run 4: make \\x1b[2Jinstall\n"
            "  started 2026-01-01T00:00:00.000Z, ended 2026-01-01T00:00:09.000Z, exit status 130 "
            "(signal 2)\n"
            "\n"
            "curl\n"
            "  DOMAIN           IP          PORT  PROTO  ATTRIBUTION  FLOWS  OUT  IN\n"
            "  api.example.org  192.0.2.1   443   tcp    direct_sni   1      10   20\n"
            "  \u2014                192.0.2.53  53    udp    none         1      10   20\n"
            "\n"
            "ev\\ail\n"
            "  DOMAIN         IP         PORT  PROTO  ATTRIBUTION       FLOWS  OUT  IN\n"
            "  x\\x1b.example  192.0.2.9  80    tcp    direct_http_host  1      10   20\n");

  const std::vector<Contact> contacts = RunContacts(destinations);
  // The indexing below needs all three contacts, so a wrong count ends the test here.
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0].process, "curl");
  EXPECT_EQ(contacts[0].label, "direct_sni");
  EXPECT_EQ(contacts[1].domain, "");
  EXPECT_EQ(contacts[1].port, 53);
  EXPECT_EQ(contacts[2].protocol, "tcp");
}

}  // namespace
}  // namespace vantrel::report
