#pragma once
// The exec stream itself: starts an exec instance on a connection of its own to the daemon,
// takes that connection over and copies the terminal's bytes both ways.

#include <memory>
#include <string>

#include "net/asio.hpp"
#include "net/error.hpp"
#include "ssl.hpp"

namespace kestrane {
namespace net {
class WebSocketConn;
}

// Dials addr over network ("tcp": "host[:port]", the default port being 80, or 443 with TLS;
// "unix": the socket path), sends method and path with the exec start body, skips the
// response head and then copies: the daemon's output to `out` as text messages (only with
// setRawTerminal and an output), `in` to the daemon followed by a half-close. TLS is used
// for tcp when tlsConfig is given. Returns an error when the stream cannot be set up;
// otherwise returns once the terminal is over, with both copies ended and the daemon
// connection closed. `in` is closed when the daemon's side ends first.
net::asio::awaitable<net::Result<void>> hijack(std::string addr, std::string network, std::string method,
                                               std::string path, std::shared_ptr<TLSConfig> tlsConfig,
                                               bool setRawTerminal, net::WebSocketConn& in,
                                               net::WebSocketConn* out);

}  // namespace kestrane
