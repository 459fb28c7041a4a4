// Unix-domain connect for the client side of the platform layer.

#include "net/dial.hpp"

#include <sys/socket.h>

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
  auto ex = co_await asio::this_coro::executor;
  unix_stream::socket socket(ex);
  // sockaddr_un holds 108 bytes with the terminator; the endpoint would throw on more.
  if (path.size() >= 108) co_return Error{"dial unix " + path + ": connect: invalid argument"};
  unix_stream::endpoint ep(path);
  error_code ec;
  // A local listener takes the connection at once unless its backlog is full: connect on the
  // spot, and leave waiting to the reactor for that case only.
  socket.open(ep.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (!ec) {
    int rc;
    do {
      rc = ::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) co_return std::move(socket);
    if (errno != EAGAIN && errno != EINPROGRESS) ec = error_code(errno, asio::error::get_system_category());
  }
  if (!ec) std::tie(ec) = co_await socket.async_connect(ep, kUse);
  if (ec) co_return Error{"dial unix " + path + ": connect: " + errorText(ec)};
  co_return std::move(socket);
}

}  // namespace kestrane::net
