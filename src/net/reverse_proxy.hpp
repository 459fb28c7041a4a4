#pragma once
// A single-host reverse proxy over a Transport.

#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/transport.hpp"
#include "net/url.hpp"

namespace kestrane::net {

// Relays every request to target (scheme "http" or "https", host, path prefix, query) and
// passes the upstream's status, headers less the hop-by-hop ones, body and trailers on. A
// failure before the upstream's head is logged as "http: proxy error: <text>" and answered
// with 500 and an empty body; a failure after it ends the response silently. When the
// browser goes away, the upstream request is cancelled and its connection closed.
HandlerPtr newSingleHostReverseProxy(Url target, std::shared_ptr<Transport> transport);

// a and b joined with exactly one "/" at the seam.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// Removes Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization,
// Te, Trailer, Transfer-Encoding and Upgrade; names listed in Connection stay.
void removeHopByHopHeaders(Headers& h);

}  // namespace kestrane::net
