#pragma once
// Outgoing Unix-domain stream connections, with error texts that name the operation, the
// network, the address and the system's reason. TCP connects live beside TLS in tls.hpp.

#include <optional>
#include <string>
#include <utility>

#include "net/asio.hpp"
#include "net/error.hpp"

namespace kestrane::net {

// Connects to the Unix-domain stream socket at path, with no time limit. The error reads
// "dial unix /x.sock: connect: no such file or directory". The socket comes back in
// non-blocking mode: meant for asynchronous operations only.
asio::awaitable<Result<unix_stream::socket>> dialUnix(std::string path);

// A Unix-domain stream socket that joins the reactor only when it must wait. A short
// exchange with a local peer (a request written at once, an answer read at once, the
// socket closed) then costs no registration with the reactor and no mode switch. Reads
// and writes that find the socket ready use native_handle() directly; watch() must come
// before the first asynchronous operation. Not thread-safe, like the socket it becomes.
class LocalSocket {
 public:
  using executor_type = asio::any_io_executor;

  // Takes fd: a connected, non-blocking socket, with no duplicate open elsewhere.
  LocalSocket(const executor_type& ex, int fd) : executor_(ex), fd_(fd) {}
  // Moves are cheap until the socket has joined the reactor: a descriptor and an executor.
  LocalSocket(LocalSocket&& o) noexcept
      : executor_(std::move(o.executor_)), fd_(std::exchange(o.fd_, -1)), socket_(std::move(o.socket_)) {
    o.socket_.reset();
  }
  LocalSocket& operator=(LocalSocket&& o) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket();

  executor_type get_executor() { return executor_; }
  int native_handle() { return fd_ >= 0 ? fd_ : socket_ ? socket_->native_handle() : -1; }
  bool watched() const { return fd_ < 0; }

  // Hands the descriptor to the reactor, once; an error leaves the socket closed.
  error_code watch();
  // The Asio socket, open once watch() has succeeded.
  unix_stream::socket& asioSocket() {
    if (!socket_) socket_.emplace(executor_);
    return *socket_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asioSocket().async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asioSocket().async_write_some(buffers, std::forward<Token>(token));
  }

  // Bytes the socket holds for reading.
  std::size_t available(error_code& ec);
  // Closes the socket; an operation in progress ends with operation_aborted.
  void close(error_code& ec);

 private:
  executor_type executor_;
  int fd_ = -1;  // the descriptor until the reactor has it
  std::optional<unix_stream::socket> socket_;  // made when the reactor takes the descriptor
};

// dialUnix for a LocalSocket: the same connect and the same error texts.
asio::awaitable<Result<LocalSocket>> dialLocal(std::string path);

// The address of a local listener, built once for the many connects of a relay.
class LocalAddress {
 public:
  explicit LocalAddress(std::string path);
  const std::string& path() const { return path_; }

 private:
  friend Result<LocalSocket> startLocalDial(const asio::any_io_executor&, const LocalAddress&, bool&);
  friend asio::awaitable<Result<LocalSocket>> finishLocalDial(LocalSocket, const LocalAddress&);
  std::string path_;
  bool fits_;  // sockaddr_un holds the path with its terminator
  unix_stream::endpoint endpoint_;
};

// dialLocal in two halves, so that the usual connect, which a local listener takes at once,
// costs no coroutine. The first half connects on the spot; it sets `pending` when the
// listener's backlog is full, and the socket it returns must then go through the second
// half, which waits for the listener. Both give dialLocal's error texts.
Result<LocalSocket> startLocalDial(const asio::any_io_executor& ex, const LocalAddress& address, bool& pending);
asio::awaitable<Result<LocalSocket>> finishLocalDial(LocalSocket socket, const LocalAddress& address);

}  // namespace kestrane::net
