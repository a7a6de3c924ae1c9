// Builders of TLS and QUIC wire data for the tests, the fuzz targets and the benchmarks of this
// module. Not part of the program: the library vantrel_names_testing is linked by those only.
#ifndef VANTREL_NAMES_TESTING_H_
#define VANTREL_NAMES_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "names/quic_crypto.h"

namespace vantrel::names::testing {

using Buffer = std::vector<std::uint8_t>;

Buffer Concat(std::initializer_list<Bytes> parts);
Buffer FromHex(std::string_view hex);  // whitespace ignored; aborts on a bad digit

// One extension: type, 16-bit length, data.
Buffer Extension(std::uint16_t type, Bytes data);
// A server_name extension whose list holds the entries (name type, name) in order.
Buffer ServerNameExtension(const std::vector<std::pair<std::uint8_t, std::string>>& entries);
// A ClientHello handshake message (type 1) with a 32-byte session id, `cipherSuites` suites,
// one compression method and the given extensions block (omitted entirely when nullopt).
Buffer ClientHello(std::optional<Bytes> extensions, std::size_t cipher_suites = 16);
// A TLS record of the given content type around a fragment.
Buffer Record(std::uint8_t content_type, Bytes fragment, std::uint16_t version = 0x0301);
// A ClientHello record for `host` grown with a padding extension (type 21) to `size` bytes (at
// least its natural size); the server_name extension is the last one.
Buffer ClientHelloRecordOfSize(const std::string& host, std::size_t size);

// An ECHConfig of `version` (0xfe0d by default) with kem 0x0020 (X25519), a 32-byte public
// key, the (kdf, aead) suites and the public name; an ECHConfigList around configurations.
Buffer EchConfig(std::uint8_t config_id,
                 const std::vector<std::pair<std::uint16_t, std::uint16_t>>& suites,
                 std::string_view public_name, std::uint16_t version = 0xfe0d);
Buffer EchConfigList(std::initializer_list<Bytes> configs);
// An outer encrypted_client_hello extension (a real offer and GREASE look alike): the suite,
// the config id, a 32-byte enc and a payload of `payload_size` bytes.
Buffer EchOuterExtension(std::uint8_t config_id, std::uint16_t kdf_id, std::uint16_t aead_id,
                         std::size_t payload_size = 208);
// A ClientHello record for `host` whose extensions are server_name followed by `more`.
Buffer ClientHelloRecordWith(const std::string& host, Bytes more);

// A CRYPTO frame with a two-byte length, or a frame type given as written.
Buffer CryptoFrame(std::uint64_t offset, Bytes data);
Buffer Varint(std::uint64_t value, std::size_t size);  // size 1, 2, 4 or 8

// A long-header packet sealed and header-protected the way a QUIC client does it.
struct InitialSpec {
  std::uint8_t form_bits = 0xc0;  // header form and fixed bit
  std::uint8_t packet_type = 0;   // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
  std::uint32_t version = 1;
  Buffer dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  Buffer scid;
  Buffer token;
  std::uint32_t packet_number = 2;
  std::size_t packet_number_length = 4;
  std::size_t length_field_size = 2;
  // The payload is padded with PADDING frames until the datagram holds this many bytes.
  std::size_t datagram_size = 1200;
  std::optional<InitialKeys> keys;  // default: the client keys of dcid
};
Buffer SealInitial(const InitialSpec& spec, Bytes frames);

// The CRYPTO frame of the client Initial of RFC 9001, appendix A.2 (a ClientHello for
// example.com), and that packet: 1200 bytes, packet number 2, the frame padded to 1162 bytes.
Buffer RFC9001ClientCryptoFrame();
Buffer RFC9001ClientInitial();

}  // namespace vantrel::names::testing

#endif  // VANTREL_NAMES_TESTING_H_
