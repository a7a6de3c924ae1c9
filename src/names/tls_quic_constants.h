// The numbers of the TLS and QUIC wire formats that the server-name readers and the capture's
// first-flight reassembly share: record and message types, extension codes, QUIC packet and
// frame types, and the sizes of QUIC version 1's Initial protection.
#ifndef VANTREL_NAMES_TLS_QUIC_CONSTANTS_H_
#define VANTREL_NAMES_TLS_QUIC_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace vantrel::names {

// TLS records and handshake messages (RFC 8446), and the server_name extension (RFC 6066).
inline constexpr std::uint8_t kTLSContentHandshake = 22;
inline constexpr std::size_t kTLSRecordHeaderSize = 5;  // type, version, length
inline constexpr std::uint8_t kTLSHandshakeClientHello = 1;
inline constexpr std::size_t kTLSClientVersionSize = 2;
inline constexpr std::size_t kTLSRandomSize = 32;
inline constexpr std::uint16_t kTLSExtensionServerName = 0;
inline constexpr std::uint8_t kTLSNameTypeHostName = 0;

// The UDP port where client Initials are looked for: HTTP/3's.
inline constexpr std::uint16_t kQUICPort = 443;

// QUIC version 1 long headers (RFC 9000, section 17.2).
inline constexpr std::uint32_t kQUICVersion1 = 1;
inline constexpr std::uint8_t kQUICLongHeaderBit = 0x80;
inline constexpr std::uint8_t kQUICPacketTypeInitial = 0;
inline constexpr std::size_t kQUICMinLongHeaderSize = 7;  // first byte, version, both id lengths

// Frame types met in client Initials (RFC 9000, section 19).
inline constexpr std::uint8_t kQUICFramePadding = 0x00;
inline constexpr std::uint8_t kQUICFramePing = 0x01;
inline constexpr std::uint8_t kQUICFrameAck = 0x02;
inline constexpr std::uint8_t kQUICFrameAckECN = 0x03;
inline constexpr std::uint8_t kQUICFrameCrypto = 0x06;

// Initial packet protection (RFC 9001, section 5): AES-128-GCM keys, IVs and tags, and the
// header-protection sample, which starts 4 bytes after the packet number offset, as if the
// packet number were 4 bytes long.
inline constexpr std::size_t kQUICKeySize = 16;
inline constexpr std::size_t kQUICIVSize = 12;
inline constexpr std::size_t kQUICTagSize = 16;
inline constexpr std::size_t kQUICSampleSize = 16;
inline constexpr std::size_t kQUICSampleOffset = 4;

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_TLS_QUIC_CONSTANTS_H_
