#pragma once
// The HTTP client transport toward upstream servers: a pool of kept-alive connections,
// proxy selection from the environment, connect limits, TLS and cancellation.

#include <memory>

#include <boost/asio/ssl/context.hpp>

namespace kestrane::net {

class Transport;

// The process-wide plain transport: proxy from HTTP_PROXY/NO_PROXY, 30 s connect limit,
// 30 s TCP keep-alive, at most 2 idle connections per address.
std::shared_ptr<Transport> defaultTransport();

// A transport of its own whose only setting is the TLS client configuration.
std::shared_ptr<Transport> newTLSTransport(std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace kestrane::net
