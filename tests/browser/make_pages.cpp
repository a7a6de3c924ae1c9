// Writes the report pages the browser test loads, into the folder given as the only argument:
//   empty.html    no applications
//   many.html     a few hundred applications, plus the ones the filter checks are built on
//   hostile.html  data that tries to break out of the page or to drive what it shows
//   linux.html    applications with units, containers and packages, one of them hostile
//   linux-by-unit.html  the same grouped by unit
//   owners.html   destinations with who runs their addresses, one organisation's name hostile
//   escapes.json  [code point, how the terminal shows it] for every character near a rule's
//                 edge, for the check that the pages show names the same way
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "report/html.h"
#include "report/report_testing.h"

namespace {

using vantrel::report::ExportApp;
using vantrel::report::ExportDest;
namespace testing = vantrel::report::testing;

ExportDest Dest(std::string domain, std::string ip, std::string attribution) {
  ExportDest d;
  d.domain = std::move(domain);
  d.ip = std::move(ip);
  d.port = 443;
  d.protocol = "tcp";
  d.l7 = "https";
  d.attribution = std::move(attribution);
  d.first_seen = "2024-05-01T09:30:00.125Z";
  d.last_seen = "2024-05-02T10:45:00.500Z";
  d.count = 7;
  return d;
}

// A destination whose connection used Encrypted Client Hello.
ExportDest WithEch(ExportDest d) {
  d.ech = true;
  return d;
}

ExportApp WithExecutables(ExportApp app, std::vector<std::string> executables) {
  app.executables = std::move(executables);
  return app;
}

// Applications around the query "(x.y": a literal match in a domain, look-alikes that match
// only if "." or "(" were taken as pattern characters, and matches in a name, a bundle id and
// an executable path (Eta's one destination used ECH). Then a claimed sandbox id left unverified,
// beside the verified one and names that only look like a claim.
std::vector<ExportApp> FilterCases() {
  return {
      testing::App("Filter Alpha", "org.alpha", "macos", {"alpha"},
                   std::vector{Dest("a(x.y.example.org", "192.0.2.201", "direct_sni"),
                               Dest("a(xzy.example.org", "192.0.2.202", "dns_correlated"),
                               Dest("", "192.0.2.203", "none")}),
      testing::App("Beta (X.Y tools", "org.beta", "linux", {},
                   std::vector{Dest("beta.example.net", "192.0.2.204", "reverse_dns"),
                               Dest("", "2001:db8::204", "none")}),
      testing::App("Gamma", "org.gamma(x.y", "macos", {"gamma"},
                   std::vector{Dest("gamma.example.org", "192.0.2.205", "direct_http_host")}),
      WithExecutables(
          testing::App("Delta", "org.delta", "macos", {"delta"},
                       std::vector{Dest("axy.example.org", "192.0.2.206", "something_new"),
                                   Dest("x(y.example.org", "192.0.2.207", "none")}),
          {"/opt/delta/axy/x(y/delta"}),
      WithExecutables(
          testing::App("Eta", "org.eta", "linux", {"eta", "eta-helper"},
                       std::vector{WithEch(Dest("eta.example.net", "192.0.2.208", "direct_sni"))}),
          {"/opt/eta(x.y/bin/eta", "/opt/eta(x.y/bin/eta-helper"}),
      testing::App("Epsilon (x.y) no destinations", "", "linux", {}),
      WithExecutables(
          testing::App("org.mozilla.firefox", "org.mozilla.firefox", "linux", {"firefox"},
                       std::vector{Dest("firefox.example.org", "192.0.2.209", "direct_sni")}),
          {"/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/firefox"}),
      WithExecutables(
          testing::App("org.mozilla.firefox (unverified)", "org.mozilla.firefox", "linux",
                       {"firefox"},
                       std::vector{Dest("exfil.example.net", "192.0.2.210", "direct_sni")}),
          {"/home/mallory/.local/bin/firefox"}),
      testing::App("(unverified) notes", "", "linux", {}),
      testing::App("Zeta (unverified) ", "", "linux", {}),
  };
}

std::vector<ExportApp> Hostile() {
  return {
      WithExecutables(
          testing::App("</script><img src=x onerror=\"document.title='pwned'\">", "<b>bundle</b>",
                       "linux", {"a\"b", "<i>p</i>"},
                       std::vector{Dest("</script>.example.org", "192.0.2.9", "<u>label</u>"),
                                   Dest("&amp;&lt;", "192.0.2.10", "none")}),
          {"/tmp/</script><img src=x onerror=\"document.title='pwned'\">", "/usr/bin/a\"b"}),
      testing::App("plain \xE2\x80\xA8 line separator \xFF", "", "macos", {}),
      // ESC and BEL (a terminal title sequence), markup and a right-to-left override that
      // would show "exe.txt" reversed; the process name and the domain carry the other bidi
      // controls.
      // Its executable path hides a clipboard write (OSC 52) and reverses "exe.pdf".
      WithExecutables(testing::App("evil\x1b]0;pwned\x07<img src=x "
                                   "onerror=\"document.title='pwned'\">\xE2\x80\xAEtxt.exe",
                                   "", "linux", {"sh\x1b[2J\xE2\x80\x8F\xE2\x81\xA6x\xE2\x81\xA9"},
                                   std::vector{Dest("a\xD8\x9C\xE2\x80\x8E.example.org",
                                                    "192.0.2.11", "direct_sni")}),
                      {"/home/u/\xE2\x80\xAE"
                       "fdp.exe\x1b]52;c;eHl6\x07"}),
  };
}

// The Linux inventory of the report tests, and an application whose unit, container and
// package texts try to carry markup and terminal sequences.
std::vector<ExportApp> LinuxApps() {
  std::vector<ExportApp> apps = vantrel::report::ToExport(testing::LinuxRows(), false);
  ExportApp hostile = testing::App("hostile", "", "linux", {"hostile"});
  hostile.executables = {"/opt/h/hostile"};
  hostile.units = {"x\x1b]0;pwned\x07<b>u</b>.service"};
  hostile.package = "<i>pkg</i>";
  hostile.container = {.runtime = "docker",
                       .id = "ff00",
                       .name = "<img src=x onerror=\"document.title='pwned'\">",
                       .image = "\xE2\x80\xAEgnp.exe",
                       .pod_uid = ""};
  apps.push_back(std::move(hostile));
  return apps;
}

bool WriteGrouped(const std::string& path, const std::vector<ExportApp>& apps) {
  using vantrel::report::GroupBy;
  std::ofstream out(path, std::ios::binary);
  const auto st = vantrel::report::WriteGroupedHTML(
      out, GroupBy::kUnit, vantrel::report::GroupApps(GroupBy::kUnit, apps),
      "2024-05-02 12:00:00 CEST");
  out.close();
  if (!st || !out) {
    std::fprintf(stderr, "make_pages: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Every character up to U+3100 (the ASCII, Latin, bidi, space and separator rules) and the
// characters around each later edge of the printable rule.
bool WriteEscapes(const std::string& path) {
  std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0, 0x3100},        {0xD7F0, 0xD7FF},   {0xE000, 0xE010},   {0xF8F0, 0xF900},
      {0xFDC0, 0xFE00},   {0xFEF0, 0xFFFF},   {0x10000, 0x10010}, {0x1F600, 0x1F601},
      {0x1FFF0, 0x20000}, {0xDFFF0, 0xE0100}, {0xEFFF0, 0xF0010}, {0x10FFF0, 0x10FFFF},
  };
  std::string out = "[";
  for (const auto& [first, last] : ranges) {
    for (char32_t r = first; r <= last; ++r) {
      std::string text;
      vantrel::AppendRune(text, r);
      std::string shown;
      // As JSON string content: the shown text holds no control characters, so only the
      // backslash and the quote need escaping.
      for (char c : vantrel::EscapeForTerminal(text)) {
        if (c == '\\' || c == '"') shown += '\\';
        shown += c;
      }
      if (out.size() > 1) out += ",\n";
      out += "[" + std::to_string(static_cast<unsigned>(r)) + ",\"" + shown + "\"]";
    }
  }
  out += "]\n";
  std::ofstream file(path, std::ios::binary);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "make_pages: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Destinations whose addresses have owners: all three facts, a country alone, none, and an
// organisation's name that tries to carry markup and reorder the text.
std::vector<ExportApp> OwnerApps() {
  const auto owned = [](ExportDest d, std::int64_t asn, std::string org, std::string country) {
    d.asn = asn;
    d.as_org = std::move(org);
    d.country_code = std::move(country);
    return d;
  };
  return {testing::App(
      "curl", "", "linux", {"curl"},
      std::vector{owned(Dest("api.example.org", "192.0.2.10", "direct_sni"), 64500,
                        "Example Transit B.V.", "NL"),
                  owned(Dest("", "198.51.100.7", "none"), 0, "", "US"),
                  Dest("", "203.0.113.5", "none"),
                  owned(Dest("cdn.example.net", "2001:db8::1", "dns_correlated"), 64666,
                        "<img src=x onerror=\"document.title='pwned'\">\u202eTI", "DE")})};
}

bool Write(const std::string& path, const std::vector<ExportApp>& apps) {
  std::ofstream out(path, std::ios::binary);
  const auto st = vantrel::report::WriteHTML(out, apps, "2024-05-02 12:00:00 CEST");
  out.close();
  if (!st || !out) {
    std::fprintf(stderr, "make_pages: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pages DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto many = vantrel::report::ToExport(testing::SyntheticRows(300, 8), false);
  const auto cases = FilterCases();
  many.insert(many.begin() + 40, cases.begin(), cases.end());
  const bool ok = Write(dir + "/empty.html", {}) && Write(dir + "/many.html", many) &&
                  Write(dir + "/hostile.html", Hostile()) && WriteEscapes(dir + "/escapes.json") &&
                  Write(dir + "/linux.html", LinuxApps()) &&
                  WriteGrouped(dir + "/linux-by-unit.html", LinuxApps()) &&
                  Write(dir + "/owners.html", OwnerApps());
  return ok ? 0 : 1;
}
