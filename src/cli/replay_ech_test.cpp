// A recording with Encrypted Client Hello replayed by `vantrel capture --pcap`, and the
// inventory it leaves as every report format shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/root.h"
#include "collector/collector_testing.h"
#include "collector/pktap.h"
#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string RunOk(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  std::ostringstream out, err;
  const int code = Execute(static_cast<int>(args.size()), args.data(), out, err);
  EXPECT_EQ(code, 0) << err.str();
  return out.str();
}

TEST(ReplayEchTest, RealNameAndMarkInEveryFormat) {
  store::testing::TempDir tmp;
  const std::string pcap = tmp / "ech.pcap";
  const std::string db = tmp / "v.db";
  {
    collector::testing::CaptureFileWriter w(pcap, collector::kLinkPKTAP);
    for (const auto& r : collector::testing::EchRecording()) {
      w.Add(collector::testing::At(r.at), r.bytes);
    }
  }
  RunOk({"capture", "--pcap", pcap.c_str(), "--db", db.c_str()});

  // domain|attribution|ech of every destination on port 443, as each format gives them.
  const std::vector<std::string> want = {
      "grease.example|direct_sni|false",     // GREASE beside the real name
      "hinted.example|dns_correlated|true",  // ECH over QUIC, the name from an address hint
      "public.example|direct_sni|false",     // GREASE to the public name itself
      "real.example|dns_correlated|true",    // ECH over TCP, the name from the A answer
  };

  const json::Value apps = json::Value::parse(RunOk({"report", "-f", "json", "--db", db.c_str()}));
  std::vector<std::string> from_json;
  for (const auto& d : apps.at(0).at("destinations")) {
    if (d.at("port") != 443) continue;
    from_json.push_back(d.at("domain").get<std::string>() + "|" +
                        d.at("attribution").get<std::string>() + "|" +
                        (d.value("ech", false) ? "true" : "false"));
  }
  EXPECT_EQ(from_json, want);

  std::istringstream csv(RunOk({"report", "-f", "csv", "--db", db.c_str()}));
  std::vector<std::string> from_csv;
  for (std::string line; std::getline(csv, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() == 18 && cells[7] == "443") {
      from_csv.push_back(cells[4] + "|" + cells[10] + "|" + cells[17]);
    }
  }
  EXPECT_EQ(from_csv, want);

  const std::string table = RunOk({"report", "--db", db.c_str()});
  EXPECT_THAT(table, HasSubstr("  real.example    198.51.100.20  443   tcp    https  "
                               "dns_correlated+ECH  1 "));
  EXPECT_THAT(table, HasSubstr("  hinted.example  198.51.100.30  443   udp    quic   "
                               "dns_correlated+ECH  1 "));
  EXPECT_THAT(table, HasSubstr("  grease.example  198.51.100.21  443   tcp    https  "
                               "direct_sni          1 "));
  EXPECT_THAT(table, Not(HasSubstr("public.example  198.51.100.22  443   tcp    https  "
                                   "direct_sni+ECH")));
}

}  // namespace
}  // namespace vantrel::cli
