// The guards around the dashboard: one Host header per request, no sniffing and no framing of
// any answer, and, on a loopback listener, only requests that name a loopback host (against
// DNS rebinding).
#ifndef VANTREL_WEB_HOST_GUARD_H_
#define VANTREL_WEB_HOST_GUARD_H_

#include <string_view>

#include "web/http_server.h"

namespace vantrel::web {

// Wraps the whole dashboard (put it outermost). A request with more than one Host header gets
// 400: the Host check would read the first while a proxy or the browser may go by another.
// Every answer gets X-Content-Type-Options: nosniff, and a Content-Security-Policy that lets
// nothing run or load ("default-src 'none'; frame-ancestors 'none'") unless it carries its own.
HandlerFunc Harden(HandlerFunc next);

// Guards `next` against DNS rebinding. When the host of `listen_addr` is a loopback address
// (or "localhost"), a web page on any other site can reach the listener through a name that
// resolves to 127.0.0.1, and the browser would let it read the answers. So only requests whose
// Host header names a loopback host (localhost, 127.0.0.1, [::1], or the listen host, with or
// without a port) are passed on; the rest get 403 and no data. On any other listen address
// the user chose to expose the dashboard, and `next` is returned as it is.
HandlerFunc RequireLoopbackHost(std::string_view listen_addr, HandlerFunc next);

// True when `host` (without brackets or port) is "localhost" or a loopback IP address.
bool IsLoopbackHost(std::string_view host);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HOST_GUARD_H_
