#pragma once
// One client connection of the server: requests read and answered in turn, keep-alive, the
// canned answers for requests that never reach a handler.

#include <cstdint>

#include "net/asio.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Serves one already accepted connection until it ends (used by the listeners; exposed for
// tests).
asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler);

// Requests this thread has begun to serve so far, for telling a busy thread from an idle one.
std::uint64_t requestsBegunOnThisThread();

}  // namespace kestrane::net
