#include "store/endpoint_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/ingest.h"
#include "store/query.h"
#include "store/rollup.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::Rows;
using testing::Scalar;
using testing::TempDir;

const std::string kDir = VANTREL_OWNER_DB_DIR;

model::IPAddress IP(const char* text) { return model::ParseIP(text).value(); }

std::shared_ptr<const names::AddressOwners> Owners(std::vector<std::string> files) {
  return std::make_shared<const names::AddressOwners>(names::AddressOwners::Open(files).value());
}

class EndpointOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::Open(tmp_ / "o.db").value();
    // A copy, so that a test can replace it as an update would.
    std::filesystem::copy_file(kDir + "/owner-asn.mmdb", asn_);
    files_ = {asn_, kDir + "/owner-country.mmdb"};
  }

  // Stores the addresses as endpoints in one batch.
  void Store(std::initializer_list<const char*> ips) {
    Ingest in = Ingest::Begin(*store_).value();
    for (const char* ip : ips) ASSERT_TRUE(in.UpsertEndpoint(IP(ip)).has_value());
    ASSERT_TRUE(in.Commit().has_value());
  }

  std::vector<std::string> Endpoints() {
    return Rows(*store_,
                "SELECT ip_address, quote(asn), quote(as_org), quote(country_code) FROM endpoint "
                "ORDER BY endpoint_id");
  }

  TempDir tmp_;
  std::unique_ptr<vantrel::store::Store> store_;
  std::string asn_ = tmp_ / "asn.mmdb";
  std::vector<std::string> files_;
};

// With databases, every new address is stored with its owner (asn 0 and NULL texts for an
// address none knows, so it is not looked up again); without them the columns stay NULL, and
// a later writer with databases fills those in when it meets the address again.
TEST_F(EndpointOwnerTest, NewEndpointsAreStoredWithTheirOwner) {
  Store({"192.0.2.7"});
  store_->SetOwners(Owners(files_));
  Store({"2001:db8::5", "198.51.100.1", "100.64.0.1", "192.0.2.7"});
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{
                             "192.0.2.7|64500|'Example Transit B.V.'|'NL'",
                             "2001:db8::5|64503|'Documentation Six GmbH'|'DE'",
                             "198.51.100.1|64501|'Telemetry Example Networks'|'US'",
                             "100.64.0.1|0|NULL|NULL",
                         }));

  store_->SetOwners(nullptr);
  Store({"203.0.113.1"});
  EXPECT_EQ(Endpoints().back(), "203.0.113.1|NULL|NULL|NULL");
}

// The readers carry the owner of each destination's address.
TEST_F(EndpointOwnerTest, ReadsCarryTheOwner) {
  store_->SetOwners(Owners(files_));
  {
    Ingest in = Ingest::Begin(*store_).value();
    const std::int64_t process = testing::CurlProcess(in);
    for (const char* ip : {"203.0.113.9", "100.64.0.1"}) {
      const std::int64_t endpoint = in.UpsertEndpoint(IP(ip)).value();
      ASSERT_TRUE(in.InsertFlow({.process_id = process, .endpoint_id = endpoint, .remote_port = 443})
                      .has_value());
    }
    ASSERT_TRUE(in.Commit().has_value());
  }
  ASSERT_TRUE(Rollup(*store_).has_value());
  const std::vector<AppRow> apps = ReadApps(*store_, InventoryQuery()).value();
  ASSERT_EQ(apps.size(), 1u);
  ASSERT_EQ(apps[0].destinations.size(), 2u);
  std::vector<std::string> got;
  for (const Destination& d : apps[0].destinations) {
    got.push_back(d.ip + " " + std::to_string(d.asn) + " " + d.as_org + " " + d.country_code);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.9 64502 R\u00e9seau d'Exemple FR",
                                           "100.64.0.1 0  "}));
  EXPECT_TRUE(AnyEndpointOwner(*store_).value());
}

// A refresh with other files rewrites the owners that changed, in bounded batches, and keeps
// the files' fingerprint; with the same files it looks up only what a writer without them
// stored; without files it does nothing.
TEST_F(EndpointOwnerTest, RefreshFollowsTheFiles) {
  Store({"192.0.2.1", "192.0.2.2", "198.51.100.1", "10.0.0.1", "100.64.0.1"});
  EXPECT_FALSE(AnyEndpointOwner(*store_).value());
  const names::AddressOwners none;
  EXPECT_EQ(RefreshEndpointOwners(*store_, none)->ran, false);
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM meta WHERE key = 'address_owner_fingerprint'"),
            "0");

  auto owners = Owners(files_);
  OwnerRefresh done = RefreshEndpointOwners(*store_, *owners, /*batch=*/2).value();
  EXPECT_TRUE(done.ran);
  EXPECT_EQ(done.endpoints, 5);
  EXPECT_EQ(done.rewritten, 5);
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{
                             "192.0.2.1|64500|'Example Transit B.V.'|'NL'",
                             "192.0.2.2|64500|'Example Transit B.V.'|'NL'",
                             "198.51.100.1|64501|'Telemetry Example Networks'|'US'",
                             "10.0.0.1|64510|'Private Example Net'|NULL",
                             "100.64.0.1|0|NULL|NULL",
                         }));
  EXPECT_EQ(Scalar(*store_, "SELECT value FROM meta WHERE key = 'address_owner_fingerprint'"),
            owners->Fingerprint());

  // The same files: only an address stored without them since is looked up.
  store_->SetOwners(nullptr);
  Store({"203.0.113.1"});
  done = RefreshEndpointOwners(*store_, *owners, 2).value();
  EXPECT_FALSE(done.ran);
  EXPECT_EQ(done.endpoints, 1);
  EXPECT_EQ(Endpoints().back(), "203.0.113.1|64502|'R\u00e9seau d''Exemple'|'FR'");

  // The ASN file replaced: only the addresses whose owner changed are written.
  std::filesystem::remove(asn_);
  std::filesystem::copy_file(kDir + "/owner-asn-changed.mmdb", asn_);
  owners = Owners(files_);
  done = RefreshEndpointOwners(*store_, *owners, 2).value();
  EXPECT_TRUE(done.ran);
  EXPECT_EQ(done.endpoints, 6);
  EXPECT_EQ(done.rewritten, 2);
  EXPECT_EQ(Endpoints()[1], "192.0.2.2|64499|'Renamed Transit'|'NL'");
  EXPECT_EQ(Scalar(*store_, "SELECT value FROM meta WHERE key = 'address_owner_fingerprint'"),
            owners->Fingerprint());
  EXPECT_EQ(RefreshEndpointOwners(*store_, *owners, 2)->endpoints, 0);
}

}  // namespace
}  // namespace vantrel::store
