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
  ByteReader r(handshake);
  if (r.U8() != kTLSHandshakeClientHello) return std::nullopt;
  const auto length = r.U24();
  if (!length) return std::nullopt;

  ByteReader body(r.TakeUpTo(*length));
  if (!body.Skip(kTLSClientVersionSize) || !body.Skip(kTLSRandomSize)) return std::nullopt;
  // Session id, cipher suites and compression methods are skipped unexamined.
  const auto sessionIDLength = body.U8();
  if (!sessionIDLength || !body.Skip(*sessionIDLength)) return std::nullopt;
  const auto cipherSuitesLength = body.U16();
  if (!cipherSuitesLength || !body.Skip(*cipherSuitesLength)) return std::nullopt;
  const auto compressionLength = body.U8();
  if (!compressionLength || !body.Skip(*compressionLength)) return std::nullopt;
  const auto extensionsLength = body.U16();
  if (!extensionsLength) return std::nullopt;
  return sniFromExtensions(body.TakeUpTo(*extensionsLength));
}

std::optional<std::string> sniFromExtensions(Bytes extensions) {
  ByteReader r(extensions);
  while (!r.AtEnd()) {
    const auto type = r.U16();
    if (!type) return std::nullopt;
    const auto length = r.U16();
    if (!length) return std::nullopt;
    const auto data = r.Take(*length);
    if (!data) return std::nullopt;
    if (*type == kTLSExtensionServerName) return parseServerNameList(*data);
  }
  return std::nullopt;
}

std::optional<std::string> parseServerNameList(Bytes data) {
  ByteReader r(data);
  const auto listLength = r.U16();
  if (!listLength) return std::nullopt;
  ByteReader list(r.TakeUpTo(*listLength));
  while (!list.AtEnd()) {
    const auto type = list.U8();
    const auto length = list.U16();
    if (!type || !length) return std::nullopt;
    const auto name = list.Take(*length);
    if (!name) return std::nullopt;
    if (*type != kTLSNameTypeHostName) continue;
    const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
    std::string normalized = model::NormalizeFQDN(text);
    if (!normalized.empty()) return normalized;
  }
  return std::nullopt;
}

}  // namespace vantrel::names
