#pragma once
// A WebSocket server endpoint (RFC 6455, version 13): handshake checks, frame reading with
// ping/pong and close handling, and serialised text frame writes.

#include <functional>

#include "net/http.hpp"

namespace kestrane::net {

class WebSocketConn;

using WebSocketHandler = std::function<asio::awaitable<void>(WebSocketConn&)>;

// An HTTP handler that performs the handshake (with the Origin check) and then runs
// `handler` on the connection; the connection is closed when it returns.
HandlerPtr websocketServer(WebSocketHandler handler);

}  // namespace kestrane::net
