#pragma once
// Outgoing stream connections: Unix-domain and TCP connect, with error texts that name the
// operation, the network, the address and the system's reason.

#include <chrono>
#include <string>

#include "net/asio.hpp"
#include "net/error.hpp"

namespace kestrane::net {

// Connects to the Unix-domain stream socket at path, with no time limit. The error reads
// "dial unix /x.sock: connect: no such file or directory". The socket comes back in
// non-blocking mode: meant for asynchronous operations only.
asio::awaitable<Result<unix_stream::socket>> dialUnix(std::string path);

// Resolves host and port and connects to the first address that answers, with TCP_NODELAY
// set. A timeout of zero means none; otherwise it covers resolution and every attempt.
// Errors read "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:2375: i/o timeout" or "dial tcp: lookup nohost: <reason>".
asio::awaitable<Result<tcp::socket>> dialTcp(std::string host, std::string port, std::chrono::milliseconds timeout);

}  // namespace kestrane::net
