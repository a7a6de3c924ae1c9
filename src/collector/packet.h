// A lazy, zero-copy decoder of captured frames: link layer (BSD loopback, Ethernet, raw IP,
// Linux cooked v1 and v2, PPP, Cisco HDLC, Linux NFLOG), what may sit between it and IP (VLAN
// tags, PPPoE sessions, MPLS label stacks), network layer (IPv4, IPv6 with its extension
// headers) and, when asked, the transport layer (TCP, UDP).
//
// A Packet holds views into the frame it was decoded from: the frame's bytes must outlive it.
// Every read goes through ByteReader, so no read leaves the captured bytes. Length fields that
// promise more than was captured (a short snapshot length) are cut to what is there; length
// fields that contradict the headers themselves make the layer invalid.
//
// Pure functions, no allocation, safe from any thread. This header stays free of <expected>
// (the fuzz targets that reach it are built with clang).
#ifndef VANTREL_COLLECTOR_PACKET_H_
#define VANTREL_COLLECTOR_PACKET_H_

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "model/model.h"

namespace vantrel::collector {

// Link-layer types as pcap numbers them (DLT_* of a live handle, LINKTYPE_* of a file).
inline constexpr std::uint32_t kLinkNull = 0;  // BSD loopback: family word in host order
inline constexpr std::uint32_t kLinkEthernet = 1;
inline constexpr std::uint32_t kLinkPPP = 9;          // PPP, with or without HDLC-like framing
inline constexpr std::uint32_t kLinkRaw = 12;         // raw IP (DLT_RAW on most systems)
inline constexpr std::uint32_t kLinkRawOpenBSD = 14;  // raw IP (DLT_RAW on OpenBSD)
inline constexpr std::uint32_t kLinkPPPSerial = 50;   // PPP or Cisco HDLC on a serial line
inline constexpr std::uint32_t kLinkPPPoE = 51;       // PPPoE session header, no Ethernet
inline constexpr std::uint32_t kLinkRawFile = 101;    // raw IP (LINKTYPE_RAW in files)
inline constexpr std::uint32_t kLinkCiscoHDLC = 104;  // Cisco HDLC: address, control, type
inline constexpr std::uint32_t kLinkLoop = 108;       // OpenBSD loopback: family in network order
inline constexpr std::uint32_t kLinkLinuxSLL = 113;   // Linux cooked v1
inline constexpr std::uint32_t kLinkIPv4 = 228;
inline constexpr std::uint32_t kLinkIPv6 = 229;
inline constexpr std::uint32_t kLinkNFLOG = 239;      // Linux NFLOG: header and TLVs
inline constexpr std::uint32_t kLinkLinuxSLL2 = 276;  // Linux cooked v2

// At most this many VLAN tags are stripped from one frame.
inline constexpr int kMaxVLANTags = 4;
// At most this many MPLS labels are stripped from one frame.
inline constexpr int kMaxMPLSLabels = 8;
// At most this many IPv6 extension headers are walked before the transport header.
inline constexpr int kMaxIPv6ExtensionHeaders = 16;

// IP protocol numbers the decoder knows.
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

// Where a packet went, as far as its link layer says.
enum class PacketType : std::uint8_t {
  kUnknown,
  kToUs,       // PACKET_HOST: addressed to this machine
  kBroadcast,  // PACKET_BROADCAST
  kMulticast,  // PACKET_MULTICAST
  kOtherHost,  // PACKET_OTHERHOST: seen, but for someone else
  kOutgoing,   // PACKET_OUTGOING: sent by this machine
};

struct LinkLayer {
  // What a Linux cooked header says, or an NFLOG record's hook (input: kToUs, output:
  // kOutgoing); kUnknown for other links.
  PacketType type = PacketType::kUnknown;
  bool loopback = false;      // a cooked header of a loopback device
  std::uint32_t ifindex = 0;  // the interface index of a cooked v2 header; else 0
};

using model::Transport;

// The TCP flag bits of TransportLayer::flags.
inline constexpr std::uint8_t kTCPFin = 0x01;
inline constexpr std::uint8_t kTCPSyn = 0x02;
inline constexpr std::uint8_t kTCPRst = 0x04;
inline constexpr std::uint8_t kTCPAck = 0x10;

// The transport header of a packet and the bytes after it.
struct TransportLayer {
  Transport kind = Transport::kTCP;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;  // TCP only: the sequence number of the first payload byte
  std::uint8_t flags = 0;      // TCP only: the flag bits (kTCPFin, kTCPSyn, ...)
  std::uint8_t header_length = 0;  // the transport header's own length, options included
  Bytes payload;  // may be empty
};

class Packet {
 public:
  // Decodes the link layer of `frame` as `linkType` and the IP header after it. nullopt for an
  // unknown link type, a frame that carries no IP packet, or an invalid IP header.
  static std::optional<Packet> Decode(std::uint32_t link_type, Bytes frame);
  // Decodes an IP packet that starts at its first byte; the high four bits of that byte pick
  // IPv4 (4) or IPv6 (6), anything else gives nullopt.
  static std::optional<Packet> FromIP(Bytes ip, LinkLayer link = {});

  const LinkLayer& Link() const { return link_; }
  int Version() const { return version_; }
  Bytes Source() const { return source_; }            // 4 or 16 bytes, network order
  Bytes Destination() const { return destination_; }  // 4 or 16 bytes, network order
  // The protocol of the transport layer (after any IPv6 extension headers); 0 when an IPv6
  // chain ended in "no next header" or a header the decoder does not walk.
  std::uint8_t Protocol() const { return protocol_; }

  // How many bytes the IP packet took on the wire, given the record it was decoded from and
  // that record's length on the wire: neither the record's bytes in front of the IP header
  // (link and capture headers, which differ from one kind of recording to the next) nor those
  // after the length the IP header declares (link padding, trailers) are counted. A header
  // that declares more than the wire carried counts what the wire carried.
  std::uint32_t LengthOnWire(Bytes record, std::uint32_t record_wire_length) const;

  // How many bytes of transport payload (what the application sent or received) the packet
  // carried on the wire: LengthOnWire less the IP header, its extension headers and the
  // transport header `transport` (this packet's DecodeTransport). Counted from the headers, so
  // a record cut short by the snapshot length still counts its whole payload; 0 when the
  // lengths leave none.
  std::uint32_t PayloadOnWire(Bytes record, std::uint32_t record_wire_length,
                              const TransportLayer& transport) const;

  // The TCP or UDP header, decoded now. nullopt for other protocols, for fragments other than
  // the first, and for a header that is cut off or contradicts itself.
  std::optional<TransportLayer> DecodeTransport() const;

 private:
  LinkLayer link_;
  int version_ = 0;
  Bytes ip_;                           // from the IP header to the end of the captured bytes
  std::uint32_t declared_length_ = 0;  // the length the IP header gives; 0 where it gives none
  Bytes source_;
  Bytes destination_;
  std::uint8_t protocol_ = 0;
  bool later_fragment_ = false;
  Bytes l4_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_PACKET_H_
