#include "collector/packet.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace vantrel::collector {
namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86dd;
constexpr std::uint16_t kEtherVLAN = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;
constexpr std::uint16_t kEtherQinQOld = 0x9100;
constexpr std::uint16_t kEtherPPPoESession = 0x8864;
constexpr std::uint16_t kEtherMPLS = 0x8847;
constexpr std::uint16_t kEtherMPLSMulticast = 0x8848;
// Values below this in an Ethernet type field are 802.3 lengths, not types.
constexpr std::uint16_t kEtherMinType = 0x0600;

constexpr std::uint16_t kARPHRDLoopback = 772;

// PPP protocol numbers of IP, and the PPPoE header of session data (version 1, type 1).
constexpr std::uint16_t kPPPIPv4 = 0x0021;
constexpr std::uint16_t kPPPIPv6 = 0x0057;
constexpr std::uint8_t kPPPoEVersionType = 0x11;
constexpr std::uint8_t kPPPoESessionData = 0x00;

// Cisco HDLC addresses: unicast and broadcast.
constexpr std::uint8_t kCiscoUnicast = 0x0f;
constexpr std::uint8_t kCiscoBroadcast = 0x8f;

// NFLOG: the address families of its header, and the TLVs the decoder reads. A TLV type's two
// high bits are flags (nested, byte order).
constexpr std::uint8_t kNflogInet = 2;
constexpr std::uint8_t kNflogInet6 = 10;
constexpr std::uint16_t kNflogTypeMask = 0x3fff;
constexpr std::uint16_t kNflogPacketHeader = 1;
constexpr std::uint16_t kNflogPayload = 9;
constexpr std::uint8_t kNflogHookLocalIn = 1;
constexpr std::uint8_t kNflogHookLocalOut = 3;

// Address families a BSD loopback header may carry: AF_INET everywhere, then AF_INET6 of
// NetBSD/OpenBSD, FreeBSD and Darwin.
constexpr std::uint32_t kAFInet = 2;
constexpr bool IsAfInet6(std::uint32_t family) {
  return family == 24 || family == 28 || family == 30;
}

constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kIPv6Header = 40;
constexpr std::size_t kTCPMinHeader = 20;
constexpr std::size_t kUDPHeader = 8;

// IPv6 extension headers.
constexpr std::uint8_t kIPv6HopByHop = 0;
constexpr std::uint8_t kIPv6Routing = 43;
constexpr std::uint8_t kIPv6Fragment = 44;
constexpr std::uint8_t kIPv6AuthHeader = 51;
constexpr std::uint8_t kIPv6DestOptions = 60;

// An IP packet whose version must be `version`.
std::optional<Packet> FromIPVersion(int version, Bytes ip, LinkLayer link) {
  // One named result for every path, so that it is built in the caller's place, not copied.
  std::optional<Packet> packet = Packet::FromIP(ip, link);
  if (packet && packet->Version() != version) packet.reset();
  return packet;
}

// The payload of a PPP frame after its protocol field.
std::optional<Packet> FromPPPProtocol(std::uint16_t protocol, ByteReader r, LinkLayer link) {
  if (protocol == kPPPIPv4) return FromIPVersion(4, r.Rest(), link);
  if (protocol == kPPPIPv6) return FromIPVersion(6, r.Rest(), link);
  return std::nullopt;
}

// A PPP frame from its protocol field on. The field may be compressed to one byte (RFC 1661:
// a protocol number's first byte is even, its last odd).
std::optional<Packet> FromPPPFrame(ByteReader r, LinkLayer link) {
  const auto first = r.U8();
  if (!first) return std::nullopt;
  if ((*first & 1) != 0) return FromPPPProtocol(*first, r, link);
  const auto second = r.U8();
  if (!second) return std::nullopt;
  return FromPPPProtocol(static_cast<std::uint16_t>(*first << 8 | *second), r, link);
}

// A PPPoE session header (version and type, code, session ID, length) and the PPP frame it
// holds; the length cuts off link padding.
std::optional<Packet> FromPPPoE(ByteReader r, LinkLayer link) {
  const auto version_type = r.U8();
  const auto code = r.U8();
  if (!version_type || !code || !r.Skip(2)) return std::nullopt;  // session ID
  const auto length = r.U16();
  if (!length || *version_type != kPPPoEVersionType || *code != kPPPoESessionData) {
    return std::nullopt;
  }
  return FromPPPFrame(ByteReader(r.TakeUpTo(*length)), link);
}

// An MPLS label stack: entries of four bytes up to the one with the bottom-of-stack bit, then
// an IP packet (its first nibble tells which). Other payloads (pseudowires) are not decoded.
std::optional<Packet> FromMPLS(ByteReader r, LinkLayer link) {
  for (int labels = 0;; ++labels) {
    if (labels == kMaxMPLSLabels) return std::nullopt;
    const auto entry = r.U32();
    if (!entry) return std::nullopt;
    if ((*entry & 0x100) != 0) break;
  }
  return Packet::FromIP(r.Rest(), link);
}

// The payload of an Ethernet-typed frame after `type`, with VLAN tags stripped.
std::optional<Packet> FromEtherType(std::uint16_t type, ByteReader r, LinkLayer link) {
  for (int tags = 0; type == kEtherVLAN || type == kEtherQinQ || type == kEtherQinQOld; ++tags) {
    if (tags == kMaxVLANTags || !r.Skip(2)) return std::nullopt;  // tag control information
    const auto next = r.U16();
    if (!next) return std::nullopt;
    type = *next;
  }
  switch (type) {
    case kEtherIPv4:
      return FromIPVersion(4, r.Rest(), link);
    case kEtherIPv6:
      return FromIPVersion(6, r.Rest(), link);
    case kEtherPPPoESession:
      return FromPPPoE(r, link);
    case kEtherMPLS:
    case kEtherMPLSMulticast:
      return FromMPLS(r, link);
    default:
      return std::nullopt;
  }
}

std::optional<Packet> FromEthernet(ByteReader r) {
  if (!r.Skip(12)) return std::nullopt;  // destination and source MAC
  const auto type = r.U16();
  if (!type || *type < kEtherMinType) return std::nullopt;
  return FromEtherType(*type, r, {});
}

std::optional<Packet> FromLoopback(ByteReader r, bool network_order) {
  const auto raw = r.Take(4);
  if (!raw) return std::nullopt;
  ByteReader word(*raw);
  const auto family = network_order ? word.U32() : word.U32LE();
  // A host-order word from a big-endian writer reads reversed here; accept either order.
  ByteReader again(*raw);
  const auto swapped = network_order ? again.U32LE() : again.U32();
  int version = 0;
  for (std::uint32_t f : {*family, *swapped}) {
    if (f == kAFInet) version = 4;
    if (IsAfInet6(f)) version = 6;
    if (version != 0) break;
  }
  if (version == 0) return std::nullopt;
  const auto packet = Packet::FromIP(r.Rest());
  if (!packet || packet->Version() != version) return std::nullopt;
  return packet;
}

PacketType PacketType(std::uint16_t value) {
  switch (value) {
    case 0:
      return PacketType::kToUs;
    case 1:
      return PacketType::kBroadcast;
    case 2:
      return PacketType::kMulticast;
    case 3:
      return PacketType::kOtherHost;
    case 4:
      return PacketType::kOutgoing;
    default:
      return PacketType::kUnknown;
  }
}

// Linux cooked v1: packet type, ARPHRD type, address length, 8 address bytes, protocol.
std::optional<Packet> FromLinuxSll(ByteReader r) {
  const auto type = r.U16();
  const auto hatype = r.U16();
  if (!type || !hatype || !r.Skip(10)) return std::nullopt;
  const auto protocol = r.U16();
  if (!protocol) return std::nullopt;
  const LinkLayer link{PacketType(*type), *hatype == kARPHRDLoopback, 0};
  return FromEtherType(*protocol, r, link);
}

// Linux cooked v2: protocol, reserved, interface index, ARPHRD type, packet type, address
// length, 8 address bytes.
std::optional<Packet> FromLinuxSlL2(ByteReader r) {
  const auto protocol = r.U16();
  if (!protocol || !r.Skip(2)) return std::nullopt;
  const auto ifindex = r.U32();
  const auto hatype = r.U16();
  const auto type = r.U8();
  if (!ifindex || !hatype || !type || !r.Skip(9)) return std::nullopt;
  const LinkLayer link{PacketType(*type), *hatype == kARPHRDLoopback, *ifindex};
  return FromEtherType(*protocol, r, link);
}

// A PPP link: the frame may start with the HDLC-like address and control bytes (RFC 1662).
std::optional<Packet> FromPPP(ByteReader r) {
  ByteReader framed = r;
  const auto address = framed.U8();
  const auto control = framed.U8();
  if (address && control && *address == 0xff && *control == 0x03) r = framed;
  return FromPPPFrame(r, {});
}

// Cisco HDLC: address, control, then an Ethernet type.
std::optional<Packet> FromCiscoHDLC(ByteReader r) {
  const auto address = r.U8();
  if (!address || (*address != kCiscoUnicast && *address != kCiscoBroadcast) || !r.Skip(1)) {
    return std::nullopt;
  }
  const auto type = r.U16();
  if (!type) return std::nullopt;
  return FromEtherType(*type, r, {});
}

// Lengths and types of NFLOG TLVs are in the byte order of the host: the kernel writes them
// so, and libpcap turns those of a file from another host around as it reads them.
std::optional<std::uint16_t> HostU16(ByteReader& r) {
  return std::endian::native == std::endian::little ? r.U16LE() : r.U16();
}

// Linux NFLOG (what `tcpdump -i nflog` records): family, version, resource ID, then TLVs, each
// padded to four bytes; the payload TLV holds the IP packet, the packet header TLV the hook
// the rule sat in, which says the direction for the input and output hooks.
std::optional<Packet> FromNflog(ByteReader r) {
  const auto family = r.U8();
  if (!family || !r.Skip(3)) return std::nullopt;  // version, resource ID
  int version = 0;
  if (*family == kNflogInet) version = 4;
  if (*family == kNflogInet6) version = 6;
  if (version == 0) return std::nullopt;
  LinkLayer link;
  while (!r.Rest().empty()) {
    const auto length = HostU16(r);
    const auto type = HostU16(r);
    if (!length || !type || *length < 4) return std::nullopt;
    // A snapshot length may cut the last TLV (the payload) short: keep what there is.
    ByteReader value(r.TakeUpTo(*length - 4u));
    r.Skip((4 - *length % 4) % 4);  // padding; the last TLV may go without it
    const std::uint16_t kind = *type & kNflogTypeMask;
    if (kind == kNflogPacketHeader) {
      value.Skip(2);  // hardware protocol
      const auto hook = value.U8();
      if (hook && *hook == kNflogHookLocalIn) link.type = PacketType::kToUs;
      if (hook && *hook == kNflogHookLocalOut) link.type = PacketType::kOutgoing;
    } else if (kind == kNflogPayload) {
      return FromIPVersion(version, value.Rest(), link);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Packet> Packet::Decode(std::uint32_t link_type, Bytes frame) {
  ByteReader r(frame);
  switch (link_type) {
    case kLinkNull:
      return FromLoopback(r, false);
    case kLinkLoop:
      return FromLoopback(r, true);
    case kLinkEthernet:
      return FromEthernet(r);
    case kLinkPPP:
      return FromPPP(r);
    case kLinkPPPSerial: {
      // Serial lines carry PPP or Cisco HDLC; the first byte tells them apart.
      const auto first = r.PeekU8();
      if (first && (*first == kCiscoUnicast || *first == kCiscoBroadcast)) return FromCiscoHDLC(r);
      return FromPPP(r);
    }
    case kLinkPPPoE:
      return FromPPPoE(r, {});
    case kLinkCiscoHDLC:
      return FromCiscoHDLC(r);
    case kLinkNFLOG:
      return FromNflog(r);
    case kLinkRaw:
    case kLinkRawOpenBSD:
    case kLinkRawFile:
      return FromIP(frame);
    case kLinkIPv4: {
      auto packet = FromIP(frame);
      return packet && packet->Version() == 4 ? packet : std::nullopt;
    }
    case kLinkIPv6: {
      auto packet = FromIP(frame);
      return packet && packet->Version() == 6 ? packet : std::nullopt;
    }
    case kLinkLinuxSLL:
      return FromLinuxSll(r);
    case kLinkLinuxSLL2:
      return FromLinuxSlL2(r);
    default:
      return std::nullopt;
  }
}

std::optional<Packet> Packet::FromIP(Bytes ip, LinkLayer link) {
  ByteReader r(ip);
  const auto first = r.PeekU8();
  if (!first) return std::nullopt;
  Packet p;
  p.link_ = link;
  if (*first >> 4 == 4) {
    const std::size_t header_length = std::size_t{*first & 0x0fu} * 4;
    if (header_length < kIPv4MinHeader) return std::nullopt;
    auto header = r.Sub(header_length);
    if (!header) return std::nullopt;
    header->Skip(2);  // version, header length, type of service
    const auto total_length = header->U16();
    header->Skip(2);  // identification
    const auto fragment = header->U16();
    header->Skip(1);  // time to live
    const auto protocol = header->U8();
    header->Skip(2);  // checksum
    const auto source = header->Take(4);
    const auto destination = header->Take(4);
    if (!total_length || !fragment || !protocol || !source || !destination) return std::nullopt;
    // Segmentation offload hands the capture one large segment before it is cut up, with a
    // total length of 0 when it would not fit the field: it then ends where the capture does.
    if (*total_length != 0 && *total_length < header_length) return std::nullopt;
    p.version_ = 4;
    p.source_ = *source;
    p.destination_ = *destination;
    p.protocol_ = *protocol;
    p.later_fragment_ = (*fragment & 0x1fff) != 0;
    p.l4_ = *total_length == 0 ? r.Rest() : r.TakeUpTo(*total_length - header_length);
    p.declared_length_ = *total_length;
    p.ip_ = ip;
    return p;
  }
  if (*first >> 4 == 6) {
    auto header = r.Sub(kIPv6Header);
    if (!header) return std::nullopt;
    header->Skip(4);  // version, traffic class, flow label
    const auto payload_length = header->U16();
    const auto next_header = header->U8();
    header->Skip(1);  // hop limit
    const auto source = header->Take(16);
    const auto destination = header->Take(16);
    if (!payload_length || !next_header || !source || !destination) return std::nullopt;
    p.version_ = 6;
    if (*payload_length != 0) p.declared_length_ = kIPv6Header + *payload_length;
    p.source_ = *source;
    p.destination_ = *destination;
    // A payload length of 0 announces a jumbogram, whose length sits in an option: take
    // everything that was captured.
    ByteReader payload(*payload_length == 0 ? r.Rest() : r.TakeUpTo(*payload_length));
    std::uint8_t next = *next_header;
    for (int walked = 0;; ++walked) {
      if (next != kIPv6HopByHop && next != kIPv6Routing && next != kIPv6Fragment &&
          next != kIPv6AuthHeader && next != kIPv6DestOptions) {
        break;
      }
      if (walked == kMaxIPv6ExtensionHeaders) return std::nullopt;
      ByteReader ext(payload.Rest());
      const auto following = ext.U8();
      const auto length = ext.U8();
      if (!following || !length) return std::nullopt;
      std::size_t size = 0;
      if (next == kIPv6Fragment) {
        const auto offset = ext.U16();
        if (!offset) return std::nullopt;
        if ((*offset & 0xfff8) != 0) p.later_fragment_ = true;
        size = 8;
      } else if (next == kIPv6AuthHeader) {
        size = (std::size_t{*length} + 2) * 4;
      } else {
        size = (std::size_t{*length} + 1) * 8;
      }
      if (!payload.Skip(size)) return std::nullopt;
      next = *following;
    }
    p.protocol_ = next;
    p.l4_ = payload.Rest();
    p.ip_ = ip;
    return p;
  }
  return std::nullopt;
}

std::uint32_t Packet::LengthOnWire(Bytes record, std::uint32_t record_wire_length) const {
  std::uint32_t length = record_wire_length;
  const std::less<const std::uint8_t*> before;
  if (!before(ip_.data(), record.data()) && !before(record.data() + record.size(), ip_.data())) {
    const auto in_front = static_cast<std::uint32_t>(ip_.data() - record.data());
    if (length >= in_front) length -= in_front;
  }
  return declared_length_ != 0 ? std::min(length, declared_length_) : length;
}

std::uint32_t Packet::PayloadOnWire(Bytes record, std::uint32_t record_wire_length,
                                    const TransportLayer& transport) const {
  // l4_ lies inside ip_: what comes before it is the IP header and its extension headers.
  const auto headers =
      static_cast<std::uint32_t>(l4_.data() - ip_.data()) + std::uint32_t{transport.header_length};
  const std::uint32_t length = LengthOnWire(record, record_wire_length);
  return length > headers ? length - headers : 0;
}

std::optional<TransportLayer> Packet::DecodeTransport() const {
  if (later_fragment_) return std::nullopt;
  ByteReader r(l4_);
  TransportLayer t;
  if (protocol_ == kProtoTCP) {
    const auto source = r.U16();
    const auto destination = r.U16();
    const auto sequence = r.U32();
    if (!source || !destination || !sequence || !r.Skip(4)) return std::nullopt;  // acknowledgement
    const auto offset = r.U8();
    const auto flags = r.U8();
    if (!offset || !flags) return std::nullopt;
    const std::size_t header_length = static_cast<std::size_t>(*offset >> 4) * 4;
    if (header_length < kTCPMinHeader) return std::nullopt;
    ByteReader whole(l4_);
    if (!whole.Skip(header_length)) return std::nullopt;
    t.kind = Transport::kTCP;
    t.source_port = *source;
    t.destination_port = *destination;
    t.sequence = *sequence;
    t.flags = *flags;
    t.header_length = static_cast<std::uint8_t>(header_length);
    t.payload = whole.Rest();
    return t;
  }
  if (protocol_ == kProtoUDP) {
    const auto source = r.U16();
    const auto destination = r.U16();
    const auto length = r.U16();
    if (!source || !destination || !length || !r.Skip(2)) return std::nullopt;
    // Length 0 is allowed only for IPv6 jumbograms; otherwise it must cover the header.
    if (*length < kUDPHeader && !(*length == 0 && version_ == 6)) return std::nullopt;
    t.kind = Transport::kUDP;
    t.header_length = static_cast<std::uint8_t>(kUDPHeader);
    t.source_port = *source;
    t.destination_port = *destination;
    t.payload = *length == 0 ? r.Rest() : r.TakeUpTo(*length - kUDPHeader);
    return t;
  }
  return std::nullopt;
}

}  // namespace vantrel::collector
