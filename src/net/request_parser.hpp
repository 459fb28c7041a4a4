#pragma once
// Reading a request: the head, by the one-pass scan of its plain form or by Beast's framing
// rules straight into a Request, and the body, through the parser as the handler asks for it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "net/asio.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Room of a connection's read buffer between requests; a longer head grows it for that
// request only.
inline constexpr std::size_t kIdleBuffer = 512;
// Largest single read while a request arrives.
inline constexpr std::size_t kMaxRead = 64 * 1024;

// Beast's request framing (Content-Length, chunked, the smuggling checks, the head limit)
// without its field storage: the request line and fields go straight into a Request, Host
// into `host`, fields after the head into `trailers`, and body bytes into the buffer given
// to parse(), so they are copied once, from the connection's buffer to the handler's.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

  // Parses from `in` and returns how many of its bytes were used; body bytes go to `dest`
  // (`taken` of them). ec is need_more when `in` ends inside an element, need_buffer when
  // `dest` is full; both leave the parser ready for the next call.
  std::size_t parse(asio::const_buffer in, asio::mutable_buffer dest, std::size_t& taken, error_code& ec);

  int hostCount() const { return hostCount_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override {
    headDone_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  bool folded(beast::string_view name, beast::string_view value) const;
  std::size_t take(beast::string_view body, error_code& ec);

  Request& req_;
  const char* in_ = nullptr;
  const char* inEnd_ = nullptr;
  char* dest_ = nullptr;
  std::size_t room_ = 0;
  int hostCount_ = 0;
  bool headDone_ = false;
};

// A parser kept for the next request is let go of; its request is gone with the exchange.
inline void clearForReuse(std::optional<RequestParser>& p) { p.reset(); }

// A request head of the plain form taken whole from the buffer in one pass.
struct ScannedHead {
  bool keepAlive = true;
  int hostCount = 0;
};

// Takes a plain head that is whole in `in` into req and drops it from `in`, as the parser
// would have taken it; nullopt leaves both untouched.
std::optional<ScannedHead> takeScannedHead(beast::flat_buffer& in, Request& req);

// The request-target into req.url; false when it is no valid target.
bool parseTarget(Request& req);

// The body of the current request, read through the parser from the connection's buffer and
// socket as the handler asks for it.
class RequestBody final : public BodyReader {
 public:
  // `none`: the head was taken without the parser and the request has no body.
  RequestBody(tcp::socket& socket, beast::flat_buffer& in, RequestParser& parser, bool none);
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override;
  bool done() const { return none_ || parser_.is_done(); }
  bool failed() const { return failed_; }
  // The client waits for "100 Continue" before it sends the body; the first read sends it.
  bool expectContinue = false;

 private:
  std::size_t fail(error_code& ec, error_code why) {
    failed_ = true;
    ec = why;
    return 0;
  }

  tcp::socket& socket_;
  beast::flat_buffer& in_;
  RequestParser& parser_;
  bool none_;
  bool failed_ = false;
};

}  // namespace kestrane::net
