#pragma once
// Writes to a socket that take no trip through the reactor when the socket has room: the
// one way the server and the client connections send without waiting.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/asio.hpp"

namespace kestrane::net {

// Sends what the socket takes at once, without the reactor, and drops the sent bytes from
// list. True when everything went; false with ec clear when the rest must wait for room, or
// with ec set when the send failed. `flags` are added to MSG_NOSIGNAL | MSG_DONTWAIT.
template <std::size_t N>
bool sendNow(int fd, std::array<asio::const_buffer, N>& list, error_code& ec, int flags = 0) {
  ec = {};
  std::array<iovec, N> iov;
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& buf : list) {
    if (buf.size() == 0) continue;
    iov[count++] = iovec{const_cast<void*>(buf.data()), buf.size()};
    total += buf.size();
  }
  if (total == 0) return true;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t sent;
  do {
    // One piece goes through send(2), which spares the kernel copying in a message header
    // and an iovec array.
    sent = count == 1 ? ::send(fd, iov[0].iov_base, iov[0].iov_len, flags | MSG_NOSIGNAL | MSG_DONTWAIT)
                      : ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, asio::error::get_system_category());
    return false;
  }
  if (static_cast<std::size_t>(sent) == total) {
    for (auto& buf : list) buf += buf.size();
    return true;
  }
  std::size_t skip = static_cast<std::size_t>(sent);
  for (auto& buf : list) {
    std::size_t cut = std::min(skip, buf.size());
    buf += cut;
    skip -= cut;
  }
  return false;
}

// The rest of a write that sendNow could not finish: waits for room, sends, and so on.
template <class Socket, std::size_t N>
asio::awaitable<error_code> sendRest(Socket& s, std::array<asio::const_buffer, N> list, int flags = 0) {
  for (;;) {
    auto [wec] = co_await s.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
    error_code ec;
    if (sendNow(s.native_handle(), list, ec, flags)) co_return error_code();
    if (ec) co_return ec;
  }
}

}  // namespace kestrane::net
