// The server name of a QUIC version 1 client Initial packet (RFC 9000, RFC 9001).
//
// The Initial payload is encrypted with keys derived from public values only (a fixed salt and
// the client's Destination Connection ID), so an observer can decrypt it and read the TLS
// ClientHello carried in its CRYPTO frames.
//
// All functions are pure and thread-safe; nothing is cached between packets. The datagram is
// only read, never modified: header protection is removed on copies. nullopt means "not
// found" and covers every failed check and every error of the cryptography.
#ifndef VANTREL_DNS_QUIC_H_
#define VANTREL_DNS_QUIC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vantrel::dns {

// The largest CRYPTO stream offset + length gathered from one packet. A ClientHello fits in a
// few kilobytes and starts at offset 0; a frame that reaches past this ends the walk.
inline constexpr std::uint64_t kMaxCryptoBytes = 32 * 1024;

// The server name of the ClientHello in a UDP datagram that begins with a client Initial
// packet of QUIC version 1. Packets coalesced after the Initial are ignored. The cheap checks
// of the header come before any cryptography.
std::optional<std::string> SNIFromQUICInitial(Bytes datagram);

// Steps of SNIFromQUICInitial, exposed for tests.

struct QUICVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes the encoding took: 1, 2, 4 or 8
};

// The variable-length integer at the start of `bytes`; nullopt when it is cut off.
std::optional<QUICVarint> readQUICVarint(Bytes bytes);

// The CRYPTO data of a decrypted Initial payload, placed at its offsets in a buffer that starts
// at stream offset 0 (gaps stay 0; where ranges overlap the later frame wins). PADDING and PING
// are skipped; any other frame type, a frame cut off, or a frame reaching past kMaxCryptoBytes
// ends the walk, keeping what was gathered. Empty when nothing was.
std::vector<std::uint8_t> reassembleCryptoFrames(Bytes plaintext);

}  // namespace vantrel::dns

#endif  // VANTREL_DNS_QUIC_H_
