#pragma once
// The members of Asio's sockets and reactor records that a few fast paths must reach, and
// that Asio keeps private: a socket's implementation (its descriptor, mode flags and reactor
// record) and a record's lock and per-operation "try the socket first" flags. Written for
// Boost 1.81's epoll reactor; a change of their names or types fails to compile here.
//
// The language lets an explicit instantiation name private members, which is how a member
// pointer to each is had. Everything here has internal linkage, so each translation
// unit that includes it has its own instantiation and its own accessors.

#include <boost/asio/detail/epoll_reactor.hpp>

#include "net/asio.hpp"

namespace kestrane::net::asio_private {
namespace {

template <auto Member, class Tag>
struct Expose {
  friend constexpr auto member(Tag) { return Member; }
};
struct TcpSocketImpl {
  friend constexpr auto member(TcpSocketImpl);
};
struct UnixSocketImpl {
  friend constexpr auto member(UnixSocketImpl);
};
struct StateLock {
  friend constexpr auto member(StateLock);
};
struct StateTries {
  friend constexpr auto member(StateTries);
};

using DescriptorState = asio::detail::epoll_reactor::descriptor_state;
template struct Expose<&tcp::socket::impl_, TcpSocketImpl>;
template struct Expose<&unix_stream::socket::impl_, UnixSocketImpl>;
template struct Expose<&DescriptorState::mutex_, StateLock>;
template struct Expose<&DescriptorState::try_speculative_, StateTries>;

// The socket's implementation: `socket_` (the descriptor), `state_` (mode flags) and
// `reactor_data_` (its reactor record, null until it first waits).
[[maybe_unused]] auto& implementation(tcp::socket& s) {
  return (s.*member(TcpSocketImpl{})).get_implementation();
}
[[maybe_unused]] auto& implementation(unix_stream::socket& s) {
  return (s.*member(UnixSocketImpl{})).get_implementation();
}

// The record's lock, under which the reactor notes readiness and runs operations.
[[maybe_unused]] auto& lockOf(DescriptorState& state) { return state.*member(StateLock{}); }
// Per operation kind (read_op, write_op, except_op): whether the next operation of that kind
// tries the socket before it waits.
[[maybe_unused]] auto& triesOf(DescriptorState& state) { return state.*member(StateTries{}); }

}  // namespace
}  // namespace kestrane::net::asio_private
