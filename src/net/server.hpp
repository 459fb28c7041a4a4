#pragma once
// The HTTP/1.x server: a listener, a coroutine per connection on a pool of threads, keep-alive,
// and the response framing rules of ResponseWriter.

#include <memory>
#include <string>
#include <string_view>

#include "net/asio.hpp"
#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Largest request head accepted; a bigger one is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Ignores SIGPIPE for the whole process: a peer that goes away must never end it.
void ignoreSigpipe();

class Server {
 public:
  explicit Server(HandlerPtr handler);
  ~Server();

  // Opens the listener. addr is "host:port", ":port" (all interfaces) or "" (port 80).
  // The error text reads like "listen tcp 127.0.0.1:80: bind: permission denied".
  Result<void> listen(std::string_view addr);
  // The bound port, once listening.
  unsigned short port() const;
  // Serves on `threads` threads until stop() is called (on a stop signal, in the server process).
  void serve(unsigned threads);
  // Makes serve() return; open connections are abandoned.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::net
