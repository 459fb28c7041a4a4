// Unix-domain connect for the client side of the platform layer.

#include "net/dial.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<unix_stream::socket>> dialUnix(std::string path) {
  auto local = co_await dialLocal(path);
  if (!local) co_return local.error();
  if (error_code ec = local->watch()) co_return Error{"dial unix " + path + ": " + errorText(ec)};
  co_return std::move(local->asioSocket());
}

LocalSocket& LocalSocket::operator=(LocalSocket&& o) noexcept {
  if (this != &o) {
    error_code ignored;
    close(ignored);
    fd_ = std::exchange(o.fd_, -1);
    socket_ = std::move(o.socket_);
  }
  return *this;
}

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

error_code LocalSocket::watch() {
  if (fd_ < 0) return socket_.is_open() ? error_code() : error_code(asio::error::bad_descriptor);
  error_code ec;
  socket_.assign(unix_stream(), fd_, ec);
  if (ec) ::close(fd_);
  fd_ = -1;
  return ec;
}

std::size_t LocalSocket::available(error_code& ec) {
  if (fd_ < 0) return socket_.available(ec);
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) < 0) {
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
  ec = {};
  return static_cast<std::size_t>(n);
}

void LocalSocket::close(error_code& ec) {
  ec = {};
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
    return;
  }
  socket_.close(ec);
}

asio::awaitable<Result<LocalSocket>> dialLocal(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // sockaddr_un holds 108 bytes with the terminator; the endpoint would throw on more.
  if (path.size() >= 108) co_return Error{"dial unix " + path + ": connect: invalid argument"};
  unix_stream::endpoint ep(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    co_return Error{"dial unix " + path + ": connect: " + errorText(error_code(errno, asio::error::get_system_category()))};
  }
  LocalSocket socket(ex, fd);
  // A local listener takes the connection at once unless its backlog is full: connect on the
  // spot, and leave waiting to the reactor for that case only.
  int rc;
  do {
    rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) co_return std::move(socket);
  error_code ec;
  if (errno != EAGAIN && errno != EINPROGRESS) ec = error_code(errno, asio::error::get_system_category());
  // A full backlog: the reactor waits for the listener to take the connection.
  if (!ec) ec = socket.watch();
  if (!ec) std::tie(ec) = co_await socket.asioSocket().async_connect(ep, kUse);
  if (ec) co_return Error{"dial unix " + path + ": connect: " + errorText(ec)};
  co_return std::move(socket);
}

}  // namespace kestrane::net
