#pragma once
// Short names for the Asio and Beast namespaces used throughout the platform layer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

// Declared here so the alias below needs no Beast HTTP header.
namespace boost::beast::http {}

namespace kestrane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using unix_stream = boost::asio::local::stream_protocol;
using error_code = boost::system::error_code;

// Lets the handlers that are ready on this thread run first. Before a read whose data is
// seldom there yet (the answer to a request just sent, a client's next request), this gives
// the peer time to write, so the read more often finds data instead of costing a failed
// receive and a wait. Not a coroutine itself, so it costs no frame of its own.
inline auto yieldToReady(const asio::any_io_executor& ex) { return asio::post(ex, asio::use_awaitable); }
}  // namespace kestrane::net
