// Unix-domain and TCP connect for the client side of the platform layer.

#include "net/dial.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Resolution and the connect attempts, without the time limit.
asio::awaitable<Result<tcp::socket>> connectTcp(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kUse);
  if (rec) co_return Error{"dial tcp: lookup " + host + ": " + errorText(rec)};
  if (results.empty()) co_return Error{"dial tcp: lookup " + host + ": no such host"};
  Error first;
  for (const auto& entry : results) {
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kUse);
    if (cec) {
      // Like the first error of a chain of attempts, the first one is the one reported.
      if (first.text.empty()) first = Error{"dial tcp " + endpointText(entry.endpoint()) + ": connect: " + errorText(cec)};
      continue;
    }
    error_code ignored;
    // Requests and small interactive writes must not wait for Nagle.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return first;
}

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

asio::awaitable<Result<tcp::socket>> dialTcp(std::string host, std::string port, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) co_return co_await connectTcp(host, port);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (connectTcp(host, port) || timer.async_wait(kUse));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  co_return Error{"dial tcp " + where + ": i/o timeout"};
}

}  // namespace kestrane::net
