#pragma once
// One client connection of the server: requests read and answered in turn, keep-alive, the
// canned answers for requests that never reach a handler.

#include <chrono>
#include <cstdint>

#include "net/asio.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Serves one already accepted connection until it ends (used by the listeners; exposed for
// tests). A connection that waits through a whole idle sweep for its next request is parked
// outside its coroutine and served again by a new one when the peer sends.
asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler);

// Requests this thread has begun to serve so far, for telling a busy thread from an idle one.
std::uint64_t requestsBegunOnThisThread();

// How often every context looks for idle connections to park (one second unless changed;
// tests make it short).
void setIdleSweepPeriod(std::chrono::steady_clock::duration period);

}  // namespace kestrane::net
