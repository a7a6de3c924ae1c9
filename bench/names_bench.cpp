// Server-name extraction on the capture's hot path, each beside the floor it cannot beat:
//   - a TCP payload that is no TLS handshake, against reading its first byte;
//   - whole ClientHellos of 512 and 1,800 bytes (server_name last), against the one thing every
//     found name costs: copying and normalising it;
//   - one QUIC client Initial (RFC 9001, appendix A.2), against bare OpenSSL doing the same key
//     derivation and the AES-128-GCM decryption of the same 1,200 bytes;
//   - the owner (AS number, organisation, country) of a new endpoint from a MaxMind-format file
//     of 300,000 networks ($VANTREL_OWNER_DB, written by tests/fixtures/make_owner_db.pl),
//     against libmaxminddb's bare lookup of the same addresses, reading no value; and the whole
//     cost of storing a new endpoint with its owner (Ingest::UpsertEndpoint in a batch of
//     10,000 new addresses), against storing it without owner databases.
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "model/model.h"
#include "names/address_owner.h"
#include "names/names_testing.h"
#include "names/quic.h"
#include "names/sni.h"
#include "store/ingest.h"
#include "store/store.h"

namespace {

using vantrel::Bytes;
namespace names = vantrel::names;
namespace testing = vantrel::names::testing;

const std::string kHost = "api.sample.org";

void BM_RejectNonHandshakePayload(benchmark::State& state) {
  std::string http = "GET /index.html HTTP/1.1\r\nHost: api.sample.org\r\nAccept: */*\r\n\r\n";
  http.resize(512, 'x');
  const Bytes payload(reinterpret_cast<const std::uint8_t*>(http.data()), http.size());
  for (auto _ : state) {
    auto name = names::SNIFromTLSClientHello(payload);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_RejectNonHandshakePayload);

void BM_Floor_ReadFirstByte(benchmark::State& state) {
  std::vector<std::uint8_t> payload(512, 'G');
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    bool handshake = payload[0] == 22;
    benchmark::DoNotOptimize(handshake);
  }
}
BENCHMARK(BM_Floor_ReadFirstByte);

void BM_ClientHello(benchmark::State& state) {
  const testing::Buffer record =
      testing::ClientHelloRecordOfSize(kHost, static_cast<std::size_t>(state.range(0)));
  if (names::SNIFromTLSClientHello(record) != kHost) state.SkipWithError("no server name");
  for (auto _ : state) {
    auto name = names::SNIFromTLSClientHello(record);
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_ClientHello)->Arg(512)->Arg(1800);

void BM_Floor_CopyAndNormalizeName(benchmark::State& state) {
  const std::string_view host = kHost;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host.data());
    auto name = vantrel::model::NormalizeFQDN(host);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_Floor_CopyAndNormalizeName);

void BM_QUICInitial(benchmark::State& state) {
  const testing::Buffer packet = testing::RFC9001ClientInitial();
  if (names::SNIFromQUICInitial(packet) != "example.com") state.SkipWithError("no server name");
  for (auto _ : state) {
    auto name = names::SNIFromQUICInitial(packet);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_QUICInitial)->Unit(benchmark::kMicrosecond);

// The floor: what any decoder of the same packet must do with OpenSSL, written plainly with
// the algorithms fetched once: HKDF-Extract, four HKDF-Expand-Label steps, and AES-128-GCM
// decryption with the tag check of the same 1,162-byte payload. No header protection, no
// parsing, no copies.
struct Floor {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);

  bool Hkdf(int mode, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* extra,
            std::size_t extra_len, std::uint8_t* out, std::size_t out_len) const {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key),
                                          key_len),
        OSSL_PARAM_construct_octet_string(
            mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
            const_cast<std::uint8_t*>(extra), extra_len),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
  }

  bool ExpandLabel(const std::uint8_t* secret, const std::string& label, std::uint8_t* out,
                   std::size_t out_len) const {
    const std::string full = "tls13 " + label;
    std::uint8_t info[64] = {0, static_cast<std::uint8_t>(out_len),
                             static_cast<std::uint8_t>(full.size())};
    std::copy(full.begin(), full.end(), info + 3);
    info[3 + full.size()] = 0;
    return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, 32, info, 4 + full.size(), out, out_len);
  }
};

void BM_Floor_OpenSSLKeysAndDecrypt(benchmark::State& state) {
  static const Floor kFloor;
  const testing::Buffer packet = testing::RFC9001ClientInitial();
  // The unprotected header of the RFC example, packet number 2.
  const testing::Buffer header = testing::FromHex("c300000001088394c8f03e5157080000449e00000002");
  const std::uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const Bytes dcid = Bytes(packet).subspan(6, 8);
  const Bytes sealed = Bytes(packet).subspan(header.size());
  std::vector<std::uint8_t> plaintext(sealed.size());
  for (auto _ : state) {
    std::uint8_t initial[32], client[32], key[16], iv[12], hp[16];
    bool ok = kFloor.Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid.data(), dcid.size(), salt,
                          sizeof salt, initial, 32) &&
              kFloor.ExpandLabel(initial, "client in", client, 32) &&
              kFloor.ExpandLabel(client, "quic key", key, 16) &&
              kFloor.ExpandLabel(client, "quic iv", iv, 12) &&
              kFloor.ExpandLabel(client, "quic hp", hp, 16);
    iv[11] ^= 2;  // the packet number
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const int n = static_cast<int>(sealed.size() - 16);
    ok = ok && EVP_DecryptInit_ex2(ctx, kFloor.gcm, key, iv, nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) ==
             1 &&
         EVP_DecryptUpdate(ctx, plaintext.data(), &len, sealed.data(), n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                             const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, plaintext.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plaintext.data());
    benchmark::DoNotOptimize(hp);
  }
}
BENCHMARK(BM_Floor_OpenSSLKeysAndDecrypt)->Unit(benchmark::kMicrosecond);

// The addresses looked up: spread over the IPv4 space, most inside the file's networks.
std::vector<vantrel::model::IPAddress> OwnerAddresses() {
  std::vector<vantrel::model::IPAddress> ips;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const std::uint32_t net = static_cast<std::uint32_t>((i * 2654435761ULL) % (1U << 24));
    const std::array<std::uint8_t, 4> b = {
        static_cast<std::uint8_t>(net >> 16), static_cast<std::uint8_t>(net >> 8),
        static_cast<std::uint8_t>(net), static_cast<std::uint8_t>(i * 7)};
    ips.push_back(vantrel::model::IPFromBytes(b));
  }
  return ips;
}

const char* OwnerDb(benchmark::State& state) {
  const char* path = std::getenv("VANTREL_OWNER_DB");
  if (path == nullptr) state.SkipWithError("set VANTREL_OWNER_DB to a file of make_owner_db.pl");
  return path;
}

void BM_OwnerLookup(benchmark::State& state) {
  const char* path = OwnerDb(state);
  if (path == nullptr) return;
  const std::vector<std::string> files = {path};
  const auto owners = names::AddressOwners::Open(files).value();
  const auto ips = OwnerAddresses();
  std::size_t i = 0;
  std::int64_t known = 0;
  for (auto _ : state) {
    const names::AddressOwner owner = owners.Lookup(ips[i++ % ips.size()]);
    known += owner.asn != 0 ? 1 : 0;
    benchmark::DoNotOptimize(owner);
  }
  state.counters["known"] = static_cast<double>(known) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OwnerLookup);

void BM_Floor_MMDBLookup(benchmark::State& state) {
  const char* path = OwnerDb(state);
  if (path == nullptr) return;
  MMDB_s db{};
  if (MMDB_open(path, MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
    state.SkipWithError("cannot open the owner database");
    return;
  }
  std::vector<sockaddr_in> addrs;
  for (const auto& ip : OwnerAddresses()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, ip.bytes.data() + 12, 4);
    addrs.push_back(a);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    int error = 0;
    const auto found = MMDB_lookup_sockaddr(
        &db, reinterpret_cast<const sockaddr*>(&addrs[i++ % addrs.size()]), &error);
    benchmark::DoNotOptimize(found);
  }
  MMDB_close(&db);
}
BENCHMARK(BM_Floor_MMDBLookup);

// Storing 10,000 new addresses in one batch, with the owner databases (range 1) or without
// (range 0, the floor): the difference is what an owner costs a new endpoint. Each iteration
// writes to a fresh database, made outside the timing.
void BM_NewEndpointOwner(benchmark::State& state) {
  constexpr int kNew = 10'000;
  const bool with_owner = state.range(0) != 0;
  std::shared_ptr<const names::AddressOwners> owners;
  if (with_owner) {
    const char* path = OwnerDb(state);
    if (path == nullptr) return;
    const std::vector<std::string> files = {path};
    owners = std::make_shared<const names::AddressOwners>(names::AddressOwners::Open(files).value());
  }
  std::vector<vantrel::model::IPAddress> ips;
  for (const auto& ip : OwnerAddresses()) ips.push_back(ip);
  for (std::uint32_t i = 0; ips.size() < kNew; ++i) {
    const std::array<std::uint8_t, 4> b = {198, 18, static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i)};
    ips.push_back(vantrel::model::IPFromBytes(b));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = vantrel::store::Store::Open(dir + "/e" + std::to_string(run++) + ".db").value();
    store->SetOwners(owners);
    state.ResumeTiming();
    vantrel::store::Ingest ingest = vantrel::store::Ingest::Begin(*store).value();
    for (const auto& ip : ips) benchmark::DoNotOptimize(ingest.UpsertEndpoint(ip).value());
    if (!ingest.Commit()) state.SkipWithError("commit failed");
  }
  std::filesystem::remove_all(dir);
  state.counters["per_endpoint"] = benchmark::Counter(
      static_cast<double>(kNew), benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_NewEndpointOwner)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
