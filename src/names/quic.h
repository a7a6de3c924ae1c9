// The server name of a QUIC version 1 client Initial packet (RFC 9000, RFC 9001).
//
// The Initial payload is encrypted with keys derived from public values only (a fixed salt and
// the client's Destination Connection ID), so an observer can decrypt it and read the TLS
// ClientHello carried in its CRYPTO frames.
//
// All functions are pure and thread-safe; nothing is cached between packets. The datagram is
// only read, never modified: header protection is removed on copies. nullopt means "not
// found" and covers every failed check and every error of the cryptography.
#ifndef VANTREL_NAMES_QUIC_H_
#define VANTREL_NAMES_QUIC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "names/quic_crypto.h"

namespace vantrel::names {

// The largest CRYPTO stream offset + length gathered from one packet. A ClientHello fits in a
// few kilobytes and starts at offset 0; a frame that reaches past this ends the walk.
inline constexpr std::uint64_t kMaxCryptoBytes = 32 * 1024;

// The server name of the ClientHello in a UDP datagram that begins with a client Initial
// packet of QUIC version 1. Packets coalesced after the Initial are ignored. The cheap checks
// of the header come before any cryptography.
std::optional<std::string> SNIFromQUICInitial(Bytes datagram);

// Steps of SNIFromQUICInitial, exposed for tests and for the capture, which follows a
// ClientHello over several Initial packets.

// A version-1 Initial packet at the start of a datagram, as its clear header describes it.
struct InitialPacket {
  Bytes dcid;                  // the Destination Connection ID, a view into the datagram
  std::size_t pn_offset = 0;   // where the protected packet number begins
  std::size_t packet_end = 0;  // the end of this packet (coalesced packets may follow)
};

// The header of the Initial packet that begins `datagram`; nullopt when the datagram begins
// with no version-1 Initial, or holds no full header-protection sample or no room for a tag.
std::optional<InitialPacket> ParseInitialHeader(Bytes datagram);

// Removes header protection with `keys` (on copies) and decrypts and authenticates the
// payload: the plaintext frames, or nullopt when the keys do not open it.
std::optional<std::vector<std::uint8_t>> OpenInitial(Bytes datagram, const InitialPacket& packet,
                                                     const InitialKeys& keys);

// One frame of a decrypted Initial payload.
struct InitialFrame {
  // kQUICFramePadding, kQUICFramePing, kQUICFrameAck, kQUICFrameAckECN or kQUICFrameCrypto.
  std::uint8_t type = 0;
  std::uint64_t offset = 0;  // CRYPTO only: the stream offset of `data`
  Bytes data;                // CRYPTO only: the frame's data, a view into the payload
};

// The one walk over the frames of a decrypted Initial payload (RFC 9000, section 19): gives
// PADDING (one per byte), PING, ACK (read whole, its ranges and ECN counts stepped over) and
// CRYPTO frames in order. Any other frame type, or a frame cut off, ends the walk: Next gives
// nullopt from then on. The payload must outlive the reader.
class InitialFrameReader {
 public:
  explicit InitialFrameReader(Bytes plaintext) : reader_(plaintext) {}

  std::optional<InitialFrame> Next();

 private:
  ByteReader reader_;
  bool ended_ = false;
};

// The CRYPTO data of a decrypted Initial payload, placed at its offsets in a buffer that starts
// at stream offset 0 (gaps stay 0; where ranges overlap the later frame wins). PADDING and PING
// are skipped; any other frame (ACK included: a lone packet is read only when it opens with its
// ClientHello), a frame cut off, or a frame reaching past kMaxCryptoBytes ends the walk, keeping
// what was gathered. Empty when nothing was.
std::vector<std::uint8_t> ReassembleCryptoFrames(Bytes plaintext);

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_QUIC_H_
