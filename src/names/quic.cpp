#include "names/quic.h"

#include <algorithm>
#include <array>

#include "names/quic_crypto.h"
#include "names/sni.h"
#include "names/tls_quic_constants.h"

namespace vantrel::names {
namespace {

// Steps over an ACK frame after its type byte (RFC 9000, section 19.3).
bool SkipAck(ByteReader& r, bool ecn) {
  const auto largest = r.QUICVarint();
  const auto delay = r.QUICVarint();
  const auto ranges = r.QUICVarint();
  const auto first_range = r.QUICVarint();
  if (!largest || !delay || !ranges || !first_range) return false;
  // Each further range takes at least two bytes: a count beyond what is left is malformed.
  if (*ranges > r.Remaining() / 2) return false;
  for (std::uint64_t i = 0; i < 2 * *ranges; ++i) {
    if (!r.QUICVarint()) return false;
  }
  for (int i = 0; ecn && i < 3; ++i) {
    if (!r.QUICVarint()) return false;
  }
  return true;
}

}  // namespace

std::optional<InitialFrame> InitialFrameReader::Next() {
  if (ended_) return std::nullopt;
  const auto type = reader_.U8();
  if (type) {
    switch (*type) {
      case kQUICFramePadding:
      case kQUICFramePing:
        return InitialFrame{*type, 0, {}};
      case kQUICFrameAck:
      case kQUICFrameAckECN:
        if (SkipAck(reader_, *type == kQUICFrameAckECN)) return InitialFrame{*type, 0, {}};
        break;
      case kQUICFrameCrypto: {
        const auto offset = reader_.QUICVarint();
        const auto length = offset ? reader_.QUICVarint() : std::nullopt;
        const auto data = length ? reader_.Take(*length) : std::nullopt;
        if (data) return InitialFrame{*type, *offset, *data};
        break;
      }
      default:
        break;
    }
  }
  ended_ = true;
  return std::nullopt;
}

std::vector<std::uint8_t> ReassembleCryptoFrames(Bytes plaintext) {
  std::vector<std::uint8_t> buffer;
  InitialFrameReader frames(plaintext);
  while (const auto frame = frames.Next()) {
    if (frame->type == kQUICFramePadding || frame->type == kQUICFramePing) continue;
    if (frame->type != kQUICFrameCrypto) break;
    // Both values are up to 2^62 - 1 and come from the packet: test against the bound before
    // adding them, so the buffer never grows past it.
    const std::uint64_t offset = frame->offset;
    const std::uint64_t length = frame->data.size();
    if (offset > kMaxCryptoBytes || length > kMaxCryptoBytes - offset) break;
    const std::size_t end = static_cast<std::size_t>(offset + length);
    if (buffer.size() < end) buffer.resize(end);
    std::copy(frame->data.begin(), frame->data.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return buffer;
}

std::optional<InitialPacket> ParseInitialHeader(Bytes datagram) {
  // The header, up to the packet number, is in the clear; everything here is cheap.
  if (datagram.size() < kQUICMinLongHeaderSize) return std::nullopt;
  ByteReader r(datagram);
  const std::uint8_t first = *r.U8();
  const std::uint32_t version = *r.U32();
  if ((first & kQUICLongHeaderBit) == 0 || version != kQUICVersion1) return std::nullopt;
  if (((first & 0x30) >> 4) != kQUICPacketTypeInitial) return std::nullopt;
  const auto dcid_length = r.U8();
  if (!dcid_length) return std::nullopt;
  // Any length up to 255 is taken: longer than 20 bytes is no reason to skip key derivation.
  const auto dcid = r.Take(*dcid_length);
  if (!dcid) return std::nullopt;
  const auto scid_length = r.U8();
  if (!scid_length || !r.Skip(*scid_length)) return std::nullopt;
  const auto token_length = r.QUICVarint();
  if (!token_length || !r.Skip(*token_length)) return std::nullopt;
  const auto length = r.QUICVarint();
  if (!length) return std::nullopt;
  const std::size_t pn_offset = r.Position();
  // A full header-protection sample must be present.
  if (datagram.size() - pn_offset < kQUICSampleOffset + kQUICSampleSize) return std::nullopt;
  // Bytes after the packet's length belong to coalesced packets and are ignored.
  const std::size_t packet_end =
      static_cast<std::size_t>(std::min<std::uint64_t>(pn_offset + *length, datagram.size()));
  // Nothing shorter than a one-byte packet number and a tag can authenticate. With at most four
  // packet number bytes this also keeps the packet end after the header end below.
  if (packet_end < pn_offset + 1 + kQUICTagSize) return std::nullopt;
  return InitialPacket{*dcid, pn_offset, packet_end};
}

std::optional<std::vector<std::uint8_t>> OpenInitial(Bytes datagram, const InitialPacket& packet,
                                                     const InitialKeys& keys) {
  const std::size_t pn_offset = packet.pn_offset;
  const auto mask = HeaderProtectionMask(
      keys.hp, datagram.subspan(pn_offset + kQUICSampleOffset).first<kQUICSampleSize>());
  if (!mask) return std::nullopt;

  // Long headers protect the low four bits of the first byte.
  const std::uint8_t plain_first = datagram[0] ^ ((*mask)[0] & 0x0f);
  const std::size_t pn_length = (plain_first & 0x03) + 1;
  const std::size_t header_end = pn_offset + pn_length;

  // The associated data is the unprotected header: a copy, the datagram stays as it was.
  std::vector<std::uint8_t> aad(datagram.begin(), datagram.begin() + header_end);
  aad[0] = plain_first;
  std::uint64_t packet_number = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    aad[pn_offset + i] ^= (*mask)[1 + i];
    packet_number = (packet_number << 8) | aad[pn_offset + i];
  }
  // Initial packet numbers are taken as they are: there is no earlier packet to expand from.
  std::array<std::uint8_t, kQUICIVSize> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kQUICIVSize - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }

  std::vector<std::uint8_t> plaintext;
  if (!OpenPayload(keys.key, nonce, aad,
                   datagram.subspan(header_end, packet.packet_end - header_end), plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

std::optional<std::string> SNIFromQUICInitial(Bytes datagram) {
  const auto packet = ParseInitialHeader(datagram);
  if (!packet) return std::nullopt;
  const auto keys = DeriveClientInitial(packet->dcid);
  if (!keys) return std::nullopt;
  const auto plaintext = OpenInitial(datagram, *packet, *keys);
  if (!plaintext) return std::nullopt;
  const std::vector<std::uint8_t> crypto = ReassembleCryptoFrames(*plaintext);
  if (crypto.empty()) return std::nullopt;
  return SNIFromHandshake(crypto);
}

}  // namespace vantrel::names
