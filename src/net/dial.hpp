#pragma once
// Outgoing Unix-domain stream connections, with error texts that name the operation, the
// network, the address and the system's reason. TCP connects live beside TLS in tls.hpp.

#include <string>

#include "net/asio.hpp"
#include "net/error.hpp"

namespace kestrane::net {

// Connects to the Unix-domain stream socket at path, with no time limit. The error reads
// "dial unix /x.sock: connect: no such file or directory". The socket comes back in
// non-blocking mode: meant for asynchronous operations only.
asio::awaitable<Result<unix_stream::socket>> dialUnix(std::string path);

}  // namespace kestrane::net
