/*
 * Narrows a slice of bytes step by step until a host name is left: TLS record, handshake message,
 * extensions block, server_name extension, name list. SNIFromTLSClientHello removes the record
 * header and joins SNIFromHandshake, the entry for bytes that carry no record. Enclosing lengths
 * are read with TakeUpTo, which accepts a shortage, while skipped fields and single entries use
 * Skip and Take, where a shortage gives nullopt.
 */
#include "names/sni.h"

#include <cstdint>
#include <string_view>

#include "model/model.h"
#include "names/tls_quic_constants.h"

namespace vantrel::names {

std::optional<std::string> SNIFromTLSClientHello(Bytes payload) {
  ByteReader r(payload);
  // The common case, a payload that is no handshake record, ends at the first byte.
  if (r.U8() != kTLSContentHandshake) return std::nullopt;
  if (!r.Skip(2)) return std::nullopt;  // record version, any value
  const auto length = r.U16();
  if (!length) return std::nullopt;
  return SNIFromHandshake(r.TakeUpTo(*length));
}

std::optional<std::string> SNIFromHandshake(Bytes handshake) {
  const auto extensions = FindClientHelloExtensions(handshake);
  if (!extensions) return std::nullopt;
  return SniFromExtensions(extensions->present);
}

std::optional<ClientHelloExtensions> FindClientHelloExtensions(Bytes handshake) {
  ByteReader r(handshake);
  // An empty optional compares unequal to a value, so empty input also returns here.
  if (r.U8() != kTLSHandshakeClientHello) return std::nullopt;
  const auto length = r.U24();
  if (!length) return std::nullopt;

  ByteReader body(r.TakeUpTo(*length));
  if (!body.Skip(kTLSClientVersionSize) || !body.Skip(kTLSRandomSize)) return std::nullopt;
  // Session id, cipher suites and compression methods are skipped unexamined.
  const auto session_id_length = body.U8();
  if (!session_id_length || !body.Skip(*session_id_length)) return std::nullopt;
  const auto cipher_suites_length = body.U16();
  if (!cipher_suites_length || !body.Skip(*cipher_suites_length)) return std::nullopt;
  const auto compression_length = body.U8();
  if (!compression_length || !body.Skip(*compression_length)) return std::nullopt;
  const auto extensions_length = body.U16();
  if (!extensions_length) return std::nullopt;
  // The declared length travels with the bytes so that Whole() can tell a cut block: 200 declared
  // with 150 present gives false.
  return ClientHelloExtensions{body.TakeUpTo(*extensions_length), *extensions_length};
}

std::optional<std::string> SniFromExtensions(Bytes extensions) {
  ByteReader r(extensions);
  while (!r.AtEnd()) {
    const auto type = r.U16();
    if (!type) return std::nullopt;
    const auto length = r.U16();
    if (!length) return std::nullopt;
    const auto data = r.Take(*length);
    if (!data) return std::nullopt;
    if (*type == kTLSExtensionServerName) return ParseServerNameList(*data);
  }
  return std::nullopt;
}

std::optional<std::string> ParseServerNameList(Bytes data) {
  ByteReader r(data);
  const auto list_length = r.U16();
  if (!list_length) return std::nullopt;
  // SniFromExtensions passes a complete extension body, so on that path this falls short only when
  // the list claims more than its extension holds.
  ByteReader list(r.TakeUpTo(*list_length));
  while (!list.AtEnd()) {
    const auto type = list.U8();
    const auto length = list.U16();
    if (!type || !length) return std::nullopt;
    const auto name = list.Take(*length);
    if (!name) return std::nullopt;
    // Tested after Take, so the reader already stands at the next entry.
    if (*type != kTLSNameTypeHostName) continue;
    const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
    std::string normalized = model::NormalizeFQDN(text);
    if (!normalized.empty()) return normalized;
  }
  return std::nullopt;
}

}  // namespace vantrel::names
