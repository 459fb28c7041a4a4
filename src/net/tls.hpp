#pragma once
// Client-side TCP and TLS connections toward upstream servers: dialling with an optional time
// limit, and the TLS handshake that checks the peer for the dialled name or address.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/asio.hpp"
#include "net/error.hpp"

namespace kestrane::net {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Opens a TCP connection to host and port, trying each resolved address in turn, on the
// calling coroutine's executor, with TCP_NODELAY set. A zero limit waits as long as the
// system does. Errors read like "dial tcp 127.0.0.1:2375: connect: connection refused",
// "dial tcp: lookup nohost: no such host" or "dial tcp 10.1.1.1:2375: i/o timeout".
asio::awaitable<Result<tcp::socket>> connectTcp(std::string host, std::string port,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// True when the text is an IPv4 or IPv6 literal (brackets not included).
bool isIpLiteral(std::string_view host);

// Runs the client handshake on a connected stream. The peer's certificate must chain to the
// context's trusted roots and be valid for serverName: for its IP address when serverName is
// an IP literal, else for the DNS name, which is also sent as SNI. The error text reads like
// "tls: failed to verify certificate: x509: certificate has expired".
asio::awaitable<Result<void>> handshakeTls(TlsStream& stream, std::string_view serverName);

// A TLS connection to address ("host:port", "[v6]:port"), verified for the address up to its
// last ":", with no time limit. The context is only read; the caller keeps it alive for as
// long as the stream lives.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> dialTls(asio::ssl::context& ctx, std::string_view address);

}  // namespace kestrane::net
