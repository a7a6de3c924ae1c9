// The server name a TLS client asks for, read from its ClientHello (RFC 8446 structures, the
// server_name extension of RFC 6066).
//
// The capture sees one TCP segment at a time and a ClientHello often spans several, so the
// parser tolerates truncation: where a record, message, extensions or name-list length
// promises more bytes than are present, it goes on with the bytes it has. Everything it
// actually reads is checked: a read past the end ends the search with "not found".
//
// All functions are pure: no state, no locks, no allocation beyond the returned name, safe
// from any thread. A found name is the output of model::NormalizeFQDN, never empty, and is a
// copy independent of the input bytes. nullopt means "not found"; there is no other error.
#ifndef VANTREL_NAMES_SNI_H_
#define VANTREL_NAMES_SNI_H_

#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vantrel::names {

// The host_name of a ClientHello at the start of a TCP payload. Only the first TLS record is
// examined; it must be a handshake record (content type 22). Its version is not examined.
std::optional<std::string> SNIFromTLSClientHello(Bytes payload);

// The host_name of a ClientHello given bytes that begin with a handshake message header (the
// reassembled CRYPTO data of a QUIC Initial, or the fragment of a TLS record).
std::optional<std::string> SNIFromHandshake(Bytes handshake);

// The extensions block of a ClientHello: the part of it present in the bytes given, and the
// length its header declares.
struct ClientHelloExtensions {
  Bytes present;
  std::size_t declared = 0;
  bool Whole() const { return present.size() == declared; }
};

// The extensions block of the ClientHello `handshake` begins with (a handshake message header
// first). nullopt when the bytes are no ClientHello or end before the block's length.
std::optional<ClientHelloExtensions> FindClientHelloExtensions(Bytes handshake);

// Steps of SNIFromHandshake, exposed for tests.

// Walks an extensions block; the first server_name extension (type 0) decides the result,
// found or not. An extension header or body cut off by the block's end: not found.
std::optional<std::string> SniFromExtensions(Bytes extensions);

// The first host_name entry (type 0) whose normalised name is not empty. Entries of other
// types, and host_names that normalise to nothing, are skipped; an entry cut off by the end
// of the list ends the walk with not found.
std::optional<std::string> ParseServerNameList(Bytes data);

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_SNI_H_
