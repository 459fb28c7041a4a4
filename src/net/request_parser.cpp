// Reading a request: the head into a Request, by the one-pass scan or the full parser, and
// the body through the parser.

#include "net/request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "net/head_scan.hpp"
#include "net/server.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Room for the fields of a browser's request, so the set is allocated once.
constexpr std::size_t kFieldsReserve = 16;

}  // namespace

RequestParser::RequestParser(Request& req) : req_(req) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // A relay streams bodies of any size.
  body_limit(boost::none);
}

std::size_t RequestParser::parse(asio::const_buffer in, asio::mutable_buffer dest, std::size_t& taken,
                                 error_code& ec) {
  in_ = static_cast<const char*>(in.data());
  inEnd_ = in_ + in.size();
  dest_ = static_cast<char*>(dest.data());
  room_ = dest.size();
  std::size_t used = put(in, ec);
  taken = dest.size() - room_;
  dest_ = nullptr;
  room_ = 0;
  return used;
}

void RequestParser::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
  ec = {};
}

void RequestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  error_code& ec) {
  // RFC 9112 section 5.2: a folded line is refused rather than joined.
  if (folded(name, value)) {
    ec = http::error::bad_value;
    return;
  }
  ec = {};
  std::string_view n(name.data(), name.size());
  if (headDone_) {
    req_.trailers.add(n, std::string_view(value.data(), value.size()));
    return;
  }
  if (f == http::field::host) {
    if (hostCount_++ == 0) req_.host.assign(value.data(), value.size());
    return;
  }
  if (req_.headers.empty()) req_.headers.reserve(kFieldsReserve);
  req_.headers.add(n, std::string_view(value.data(), value.size()));
}

// Beast joins an obs-fold into a value of its own, outside the input; a fold after an empty
// first line leaves a line break between the colon and the value.
bool RequestParser::folded(beast::string_view name, beast::string_view value) const {
  const char* v = value.data();
  if (v < in_ || v > inEnd_) return true;
  const char* afterColon = name.data() + name.size() + 1;
  return v > afterColon && std::memchr(afterColon, '\n', static_cast<std::size_t>(v - afterColon)) != nullptr;
}

// Copies what fits; the rest stays in the input for the next parse.
std::size_t RequestParser::take(beast::string_view body, error_code& ec) {
  std::size_t n = std::min(room_, body.size());
  // Bytes read straight into the destination are already in place.
  if (n > 0 && dest_ != body.data()) std::memcpy(dest_, body.data(), n);
  dest_ += n;
  room_ -= n;
  ec = n < body.size() ? error_code(http::error::need_buffer) : error_code();
  return n;
}

std::optional<ScannedHead> takeScannedHead(beast::flat_buffer& in, Request& req) {
  std::size_t size = in.size();
  if (size == 0) return std::nullopt;
  ScannedRequestHead head;
  if (!scanRequestHead({static_cast<const char*>(in.data().data()), size}, head)) return std::nullopt;
  req.method.assign(head.method);
  req.target.assign(head.target);
  req.versionMajor = 1;
  req.versionMinor = head.versionMinor;
  ScannedHead out;
  out.keepAlive = head.keepAlive;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    const HeadField& f = head.fields[i];
    if (equalsFold(f.name(), "Host")) {
      if (out.hostCount++ == 0) req.host.assign(f.value());
      continue;
    }
    if (req.headers.empty()) req.headers.reserve(kFieldsReserve);
    req.headers.addParsed(f.name(), f.value());
  }
  in.consume(head.size);
  return out;
}

// Outside the connection's coroutine, so the parsed URL of the uncommon forms takes no room
// in the frame that every request allocates.
bool parseTarget(Request& req) {
  if (assignPlainRequestUri(req.url, req.target)) return true;
  auto url = parseRequestUri(req.target);
  if (!url) return false;
  req.url = std::move(url).value();
  return true;
}

RequestBody::RequestBody(tcp::socket& socket, beast::flat_buffer& in, RequestParser& parser, bool none)
    : socket_(socket), in_(in), parser_(parser), none_(none) {
  // Past the head, one parse goes through as many chunks as the destination takes.
  parser_.eager(true);
}

asio::awaitable<std::size_t> RequestBody::read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (failed_) {
    ec = asio::error::connection_aborted;
    co_return 0;
  }
  if (done()) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;
  if (expectContinue) {
    expectContinue = false;
    auto [wec, n] = co_await asio::async_write(socket_, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kUse);
    (void)n;
    if (wec) {
      failed_ = true;
      ec = wec;
      co_return 0;
    }
  }
  for (;;) {
    if (in_.size() > 0) {
      std::size_t taken = 0;
      error_code pec;
      std::size_t used = parser_.parse(in_.data(), buf, taken, pec);
      in_.consume(used);
      if (pec && pec != http::error::need_more && pec != http::error::need_buffer) co_return fail(ec, pec);
      if (taken > 0) co_return taken;
      if (parser_.is_done()) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (used > 0 && in_.size() > 0 && pec != http::error::need_more) continue;
    }
    auto left = parser_.content_length_remaining();
    if (in_.size() == 0 && !parser_.chunked() && left && *left > 0) {
      // Nothing buffered and a known length: read into the handler's buffer, no further
      // than the body's end, and let the parser count the bytes where they are.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, buf.size()));
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), want), kUse);
      if (rec) co_return fail(ec, rec == asio::error::eof ? error_code(http::error::partial_message) : rec);
      std::size_t taken = 0;
      error_code pec;
      parser_.parse(asio::const_buffer(buf.data(), n), asio::buffer(buf.data(), n), taken, pec);
      if (pec && pec != http::error::need_buffer) co_return fail(ec, pec);
      co_return taken;
    }
    std::size_t room = std::clamp<std::size_t>(std::max(in_.capacity() - in_.size(), buf.size()), kIdleBuffer, kMaxRead);
    auto [rec, n] = co_await socket_.async_read_some(in_.prepare(room), kUse);
    in_.commit(n);
    // A body cut off by the end of the stream.
    if (rec) co_return fail(ec, rec == asio::error::eof ? error_code(http::error::partial_message) : rec);
  }
}

}  // namespace kestrane::net
