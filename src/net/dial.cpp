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

#include "net/asio_private.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// What Asio takes an assigned descriptor for: one that may be shared with a duplicate and in
// blocking mode. Neither holds for a descriptor made here, non-blocking and never duplicated,
// so Asio is told: its first wait then sets no mode (one ioctl less), and its close leaves the
// reactor's removal to close(2) (one epoll_ctl less).
void markOwnNonBlocking(unix_stream::socket& s) {
  auto& state = asio_private::implementation(s).state_;
  state = static_cast<asio::detail::socket_ops::state_type>(
      (state | asio::detail::socket_ops::internal_non_blocking) & ~asio::detail::socket_ops::possible_dup);
}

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
    executor_ = std::move(o.executor_);
    fd_ = std::exchange(o.fd_, -1);
    socket_ = std::move(o.socket_);
    o.socket_.reset();
  }
  return *this;
}

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

error_code LocalSocket::watch() {
  if (fd_ < 0) return socket_ && socket_->is_open() ? error_code() : error_code(asio::error::bad_descriptor);
  error_code ec;
  asioSocket().assign(unix_stream(), fd_, ec);
  if (ec) ::close(fd_);
  else markOwnNonBlocking(*socket_);
  fd_ = -1;
  return ec;
}

std::size_t LocalSocket::available(error_code& ec) {
  if (fd_ < 0) {
    if (socket_) return socket_->available(ec);
    ec = asio::error::bad_descriptor;
    return 0;
  }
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
  if (socket_) socket_->close(ec);
}

LocalAddress::LocalAddress(std::string path)
    : path_(std::move(path)), fits_(path_.size() < 108), endpoint_(fits_ ? path_ : std::string()) {}

Result<LocalSocket> startLocalDial(const asio::any_io_executor& ex, const LocalAddress& address, bool& pending) {
  pending = false;
  // The endpoint would throw on a longer path.
  if (!address.fits_) return Error{"dial unix " + address.path_ + ": connect: invalid argument"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error{"dial unix " + address.path_ + ": connect: " +
                 errorText(error_code(errno, asio::error::get_system_category()))};
  }
  LocalSocket socket(ex, fd);
  // A local listener takes the connection at once unless its backlog is full: connect on the
  // spot, and leave waiting to the reactor for that case only.
  const auto& ep = address.endpoint_;
  int rc;
  do {
    rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return socket;
  error_code ec;
  if (errno != EAGAIN && errno != EINPROGRESS) ec = error_code(errno, asio::error::get_system_category());
  if (!ec) ec = socket.watch();
  if (ec) return Error{"dial unix " + address.path_ + ": connect: " + errorText(ec)};
  pending = true;
  return socket;
}

asio::awaitable<Result<LocalSocket>> finishLocalDial(LocalSocket socket, const LocalAddress& address) {
  // A full backlog: the reactor waits for the listener to take the connection.
  auto [ec] = co_await socket.asioSocket().async_connect(address.endpoint_, kUse);
  if (ec) co_return Error{"dial unix " + address.path_ + ": connect: " + errorText(ec)};
  co_return std::move(socket);
}

asio::awaitable<Result<LocalSocket>> dialLocal(std::string path) {
  LocalAddress address(std::move(path));
  bool pending = false;
  auto socket = startLocalDial(co_await asio::this_coro::executor, address, pending);
  if (!socket || !pending) co_return socket;
  co_return co_await finishLocalDial(std::move(*socket), address);
}

}  // namespace kestrane::net
