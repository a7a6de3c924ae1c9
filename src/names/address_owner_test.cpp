#include "names/address_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::names {
namespace {

namespace fs = std::filesystem;

const std::string kDir = VANTREL_OWNER_DB_DIR;
const std::string kAsn = kDir + "/owner-asn.mmdb";
const std::string kCountry = kDir + "/owner-country.mmdb";

model::IPAddress IP(const char* text) { return model::ParseIP(text).value(); }

// An ASN file and a country file together give all three facts, each from the file that has
// it; an address neither knows is empty, and so is every address with no file at all.
TEST(AddressOwnersTest, LooksUpEveryFactInTheFilesThatHaveIt) {
  const std::vector<std::string> both = {kAsn, kCountry};
  const AddressOwners owners = AddressOwners::Open(both).value();
  const struct {
    const char* ip;
    AddressOwner want;
  } cases[] = {
      {"192.0.2.44", {64500, "Example Transit B.V.", "NL"}},
      {"198.51.100.2", {64501, "Telemetry Example Networks", "US"}},
      // The country it is used in, before the one it is registered in; text as written.
      {"203.0.113.9", {64502, "R\u00e9seau d'Exemple", "FR"}},
      // Only a registered country.
      {"2001:db8::1", {64503, "Documentation Six GmbH", "DE"}},
      // The IPv4-mapped form of an IPv4 address is that address.
      {"::ffff:192.0.2.1", {64500, "Example Transit B.V.", "NL"}},
      // Known to the ASN file only.
      {"10.1.2.3", {64510, "Private Example Net", ""}},
      {"192.168.1.1", {}},
      {"2001:db9::1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(owners.Lookup(IP(c.ip)), c.want);
  }
  EXPECT_FALSE(owners.empty());
  EXPECT_TRUE(AddressOwners().empty());
  EXPECT_TRUE(AddressOwners().Lookup(IP("192.0.2.44")).empty());
}

TEST(AddressOwnersTest, RefusesWhatIsNotADatabase) {
  const fs::path tmp = fs::temp_directory_path() / ("vt-owner-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream(tmp / "junk.mmdb") << "not a database";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {(tmp / "junk.mmdb").string(), "open geoip database \"" + (tmp / "junk.mmdb").string() +
                                         "\": The MaxMind DB file contains invalid metadata"},
      {(tmp / "none.mmdb").string(),
       "open geoip database \"" + (tmp / "none.mmdb").string() + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> files = {kAsn, c.path};
    const auto owners = AddressOwners::Open(files);
    ASSERT_FALSE(owners.has_value()) << c.path;
    EXPECT_EQ(owners.error().Message(), c.want);
    EXPECT_TRUE(owners.error().Is(ErrorCode::kInvalidArgument));
    // Opened as files found by looking: the file left out with the same error, the rest read,
    // and the fingerprint that of every file given.
    std::vector<Error> skipped;
    const AddressOwners readable = AddressOwners::OpenReadable(files, skipped);
    ASSERT_EQ(skipped.size(), 1u) << c.path;
    EXPECT_EQ(skipped[0].Message(), c.want);
    EXPECT_EQ(readable.Lookup(IP("192.0.2.1")).asn, 64500);
    EXPECT_EQ(readable.Fingerprint(), AddressOwners::FingerprintOf(files));
  }
  fs::remove_all(tmp);
}

// The files are found by name in each folder, in order; the fingerprint changes when a file
// is replaced, even by one of the same size.
TEST(AddressOwnersTest, FindsFilesAndSeesThemReplaced) {
  const fs::path tmp = fs::temp_directory_path() / ("vt-owner-find-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  fs::copy_file(kCountry, tmp / "b" / "GeoLite2-Country.mmdb");
  fs::copy_file(kAsn, tmp / "b" / "GeoLite2-ASN.mmdb");
  fs::copy_file(kAsn, tmp / "a" / "dbip-asn-lite.mmdb");
  std::ofstream(tmp / "a" / "README") << "not a database";
  const std::string a = (tmp / "a").string();
  const std::string b = (tmp / "b").string();
  const std::string missing = (tmp / "missing").string();
  const std::vector<std::string_view> dirs = {missing, a, b};
  const std::vector<std::string> found = AddressOwners::Find(dirs);
  EXPECT_EQ(found, (std::vector<std::string>{a + "/dbip-asn-lite.mmdb", b + "/GeoLite2-ASN.mmdb",
                                             b + "/GeoLite2-Country.mmdb"}));

  const std::vector<std::string> one = {b + "/GeoLite2-ASN.mmdb"};
  const AddressOwners before = AddressOwners::Open(one).value();
  EXPECT_EQ(before.Fingerprint(), AddressOwners::FingerprintOf(one));
  // Replaced the way updaters do: a new file renamed over the old one.
  fs::copy_file(kDir + "/owner-asn-changed.mmdb", b + "/new.tmp");
  fs::rename(b + "/new.tmp", one.front());
  EXPECT_NE(before.Fingerprint(), AddressOwners::FingerprintOf(one));
  // The open set still reads the file it mapped; a new one reads the new file.
  EXPECT_EQ(before.Lookup(IP("192.0.2.1")).asn, 64500);
  EXPECT_EQ(AddressOwners::Open(one).value().Lookup(IP("192.0.2.1")),
            (AddressOwner{64499, "Renamed Transit", ""}));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vantrel::names
