#include "names/quic.h"

#include <algorithm>
#include <array>

#include "names/quic_crypto.h"
#include "names/sni.h"

namespace vantrel::names {
namespace {

constexpr std::uint8_t kLongHeaderBit = 0x80;
constexpr std::uint32_t kVersion1 = 1;
constexpr std::uint8_t kPacketTypeInitial = 0;
constexpr std::size_t kMinLongHeaderSize = 7;  // first byte, version, both id lengths
// The header-protection sample starts 4 bytes after the packet number offset, as if the
// packet number were 4 bytes long (RFC 9001, section 5.4.2).
constexpr std::size_t kSampleOffset = 4;

constexpr std::uint8_t kFramePadding = 0x00;
constexpr std::uint8_t kFramePing = 0x01;
constexpr std::uint8_t kFrameCrypto = 0x06;

}  // namespace

std::optional<QUICVarint> readQUICVarint(Bytes bytes) {
  ByteReader r(bytes);
  const auto value = r.QUICVarint();
  if (!value) return std::nullopt;
  return QUICVarint{*value, r.Position()};
}

std::vector<std::uint8_t> reassembleCryptoFrames(Bytes plaintext) {
  std::vector<std::uint8_t> buffer;
  ByteReader r(plaintext);
  while (const auto type = r.U8()) {
    if (*type == kFramePadding || *type == kFramePing) continue;
    if (*type != kFrameCrypto) break;
    const auto offset = r.QUICVarint();
    if (!offset) break;
    const auto length = r.QUICVarint();
    if (!length) break;
    const auto data = r.Take(*length);
    if (!data) break;
    // Both values are up to 2^62 - 1 and come from the packet: test against the bound before
    // adding them, so the buffer never grows past it.
    if (*offset > kMaxCryptoBytes || *length > kMaxCryptoBytes - *offset) break;
    const std::size_t end = static_cast<std::size_t>(*offset + *length);
    if (buffer.size() < end) buffer.resize(end);
    std::copy(data->begin(), data->end(), buffer.begin() + static_cast<std::ptrdiff_t>(*offset));
  }
  return buffer;
}

std::optional<InitialPacket> parseInitialHeader(Bytes datagram) {
  // The header, up to the packet number, is in the clear; everything here is cheap.
  if (datagram.size() < kMinLongHeaderSize) return std::nullopt;
  ByteReader r(datagram);
  const std::uint8_t first = *r.U8();
  const std::uint32_t version = *r.U32();
  if ((first & kLongHeaderBit) == 0 || version != kVersion1) return std::nullopt;
  if (((first & 0x30) >> 4) != kPacketTypeInitial) return std::nullopt;
  const auto dcidLength = r.U8();
  if (!dcidLength) return std::nullopt;
  // Any length up to 255 is taken: longer than 20 bytes is no reason to skip key derivation.
  const auto dcid = r.Take(*dcidLength);
  if (!dcid) return std::nullopt;
  const auto scidLength = r.U8();
  if (!scidLength || !r.Skip(*scidLength)) return std::nullopt;
  const auto tokenLength = r.QUICVarint();
  if (!tokenLength || !r.Skip(*tokenLength)) return std::nullopt;
  const auto length = r.QUICVarint();
  if (!length) return std::nullopt;
  const std::size_t pnOffset = r.Position();
  // A full header-protection sample must be present.
  if (datagram.size() - pnOffset < kSampleOffset + kQUICSampleSize) return std::nullopt;
  // Bytes after the packet's length belong to coalesced packets and are ignored.
  const std::size_t packetEnd = static_cast<std::size_t>(
      std::min<std::uint64_t>(pnOffset + *length, datagram.size()));
  // Nothing shorter than a one-byte packet number and a tag can authenticate. With at most four
  // packet number bytes this also keeps the packet end after the header end below.
  if (packetEnd < pnOffset + 1 + kQUICTagSize) return std::nullopt;
  return InitialPacket{*dcid, pnOffset, packetEnd};
}

std::optional<std::vector<std::uint8_t>> openInitial(Bytes datagram, const InitialPacket& packet,
                                                     const InitialKeys& keys) {
  const std::size_t pnOffset = packet.pnOffset;
  const auto mask = headerProtectionMask(
      keys.hp, datagram.subspan(pnOffset + kSampleOffset).first<kQUICSampleSize>());
  if (!mask) return std::nullopt;

  // Long headers protect the low four bits of the first byte.
  const std::uint8_t plainFirst = datagram[0] ^ ((*mask)[0] & 0x0f);
  const std::size_t pnLength = (plainFirst & 0x03) + 1;
  const std::size_t headerEnd = pnOffset + pnLength;

  // The associated data is the unprotected header: a copy, the datagram stays as it was.
  std::vector<std::uint8_t> aad(datagram.begin(), datagram.begin() + headerEnd);
  aad[0] = plainFirst;
  std::uint64_t packetNumber = 0;
  for (std::size_t i = 0; i < pnLength; ++i) {
    aad[pnOffset + i] ^= (*mask)[1 + i];
    packetNumber = (packetNumber << 8) | aad[pnOffset + i];
  }
  // Initial packet numbers are taken as they are: there is no earlier packet to expand from.
  std::array<std::uint8_t, kQUICIVSize> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kQUICIVSize - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
  }

  std::vector<std::uint8_t> plaintext;
  if (!openPayload(keys.key, nonce, aad,
                   datagram.subspan(headerEnd, packet.packetEnd - headerEnd), plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

std::optional<std::string> SNIFromQUICInitial(Bytes datagram) {
  const auto packet = parseInitialHeader(datagram);
  if (!packet) return std::nullopt;
  const auto keys = deriveClientInitial(packet->dcid);
  if (!keys) return std::nullopt;
  const auto plaintext = openInitial(datagram, *packet, *keys);
  if (!plaintext) return std::nullopt;
  const std::vector<std::uint8_t> crypto = reassembleCryptoFrames(*plaintext);
  if (crypto.empty()) return std::nullopt;
  return SNIFromHandshake(crypto);
}

}  // namespace vantrel::names
