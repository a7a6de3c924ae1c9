// The host a plain HTTP/1.x client names in the Host header of its request: read from the
// first bytes the client sends on a connection, which may hold only part of the request head.
//
// A strict scanner over untrusted bytes: a request line of a known method, a target and
// "HTTP/1.x", then header lines up to the blank line. Anything else is no request. Pure and
// thread-safe; free of <expected> (the fuzz targets include it).
#ifndef VANTREL_COLLECTOR_HTTP_HOST_H_
#define VANTREL_COLLECTOR_HTTP_HOST_H_

#include <string>

#include "base/bytes.h"

namespace vantrel::collector {

// The longest request head looked at; a head not finished by then names no host.
inline constexpr std::size_t kMaxHTTPHead = 16 * 1024;

enum class HostScan {
  kFound,       // `host` holds the name
  kIncomplete,  // a request so far, but the Host line is not all there yet: wait for more bytes
  kNone,        // not an HTTP/1.x request, no Host header, or a Host that names no domain
};

struct HTTPHost {
  HostScan status = HostScan::kNone;
  std::string host;  // canonical (model::NormalizeFQDN), set with kFound
};

// True when `payload` begins like an HTTP request (a known method followed by a space, or a
// prefix of that): a cheap test before HostFromHTTPRequest.
bool LooksLikeHttpRequest(Bytes payload);

// The host of the Host header of the request whose head starts `head`. The port suffix is
// removed and the name normalised; a Host that is an address literal (192.0.2.1,
// [2001:db8::1]) or holds characters no host name has gives kNone.
HTTPHost HostFromHTTPRequest(Bytes head);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_HTTP_HOST_H_
