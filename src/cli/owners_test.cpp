#include "cli/owners.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/ingest.h"
#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using store::testing::Rows;
using store::testing::TempDir;

const std::string kDir = VANTREL_OWNER_DB_DIR;

// The files of the default folders as a watch meets them every cycle: read when they appear,
// left alone while they stay the same, read again when one is replaced, and a file that is no
// database left out with a note, once per change.
TEST(UpdateAddressOwnersTest, FollowsTheFilesOfTheFolders) {
  TempDir tmp;
  auto store = store::Store::Open(tmp / "v.db").value();
  {
    store::Ingest in = store::Ingest::Begin(*store).value();
    ASSERT_TRUE(in.UpsertEndpoint(model::ParseIP("192.0.2.1").value()).has_value());
    ASSERT_TRUE(in.Commit().has_value());
  }
  const std::string dir = tmp / "GeoIP";
  const std::vector<std::string_view> dirs = {dir};
  const auto endpoint = [&] {
    return Rows(*store, "SELECT quote(asn), quote(as_org), quote(country_code) FROM endpoint");
  };
  std::ostringstream err;

  // No folder, no file: nothing set, nothing written.
  ASSERT_TRUE(UpdateAddressOwners(*store, {}, err, dirs).has_value());
  EXPECT_EQ(store->Owners(), nullptr);
  EXPECT_EQ(endpoint(), std::vector<std::string>{"NULL|NULL|NULL"});

  fs::create_directories(dir);
  fs::copy_file(kDir + "/owner-asn.mmdb", dir + "/GeoLite2-ASN.mmdb");
  fs::copy_file(kDir + "/owner-country.mmdb", dir + "/GeoLite2-Country.mmdb");
  std::ofstream(dir + "/broken.mmdb") << "not a database";
  ASSERT_TRUE(UpdateAddressOwners(*store, {}, err, dirs).has_value());
  EXPECT_EQ(endpoint(), std::vector<std::string>{"64500|'Example Transit B.V.'|'NL'"});
  EXPECT_EQ(err.str(), "note: open geoip database \"" + dir +
                           "/broken.mmdb\": The MaxMind DB file contains invalid metadata; its "
                           "owners are left out\n");

  // Nothing changed: the same databases stay set, and nothing is said again.
  const names::AddressOwners* held = store->Owners();
  ASSERT_TRUE(UpdateAddressOwners(*store, {}, err, dirs).has_value());
  EXPECT_EQ(store->Owners(), held);
  EXPECT_EQ(err.str().find("note", 1), std::string::npos);

  // Replaced as updaters do: the new file renamed over the old.
  fs::remove(dir + "/broken.mmdb");
  fs::copy_file(kDir + "/owner-asn-changed.mmdb", dir + "/new.tmp");
  fs::rename(dir + "/new.tmp", dir + "/GeoLite2-ASN.mmdb");
  ASSERT_TRUE(UpdateAddressOwners(*store, {}, err, dirs).has_value());
  EXPECT_NE(store->Owners(), held);
  EXPECT_EQ(endpoint(), std::vector<std::string>{"64499|'Renamed Transit'|'NL'"});

  // Files named by --geoip come before the folders', and one that cannot be read is an error.
  const Status missing = UpdateAddressOwners(*store, {dir + "/none.mmdb"}, err, dirs);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open geoip database \"" + dir + "/none.mmdb\": No such file or directory");
  EXPECT_EQ(endpoint(), std::vector<std::string>{"64499|'Renamed Transit'|'NL'"});
}

}  // namespace
}  // namespace vantrel::cli
