#pragma once
// A single-host reverse proxy over a Transport.

#include <memory>

#include "net/http.hpp"
#include "net/transport.hpp"
#include "net/url.hpp"

namespace kestrane::net {

// Relays every request to target (scheme "http" or "https", host, path prefix, query).
HandlerPtr newSingleHostReverseProxy(Url target, std::shared_ptr<Transport> transport);

}  // namespace kestrane::net
