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

}  // namespace kestrane::net
