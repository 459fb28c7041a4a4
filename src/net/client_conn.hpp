#pragma once
// The client side of HTTP/1.1 over an already connected stream: a request written, a
// response head read, the response body streamed, and the raw stream handed back on demand.
// The one client exchange of the platform layer, for Unix-domain, TCP and TLS streams.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "net/asio.hpp"
#include "net/dial.hpp"
#include "net/error.hpp"
#include "net/head_scan.hpp"
#include "net/send_now.hpp"
#include "net/http.hpp"
#include "net/yield.hpp"

namespace kestrane::net {

// Read buffer of the response head; it grows only for a head that does not fit.
inline constexpr std::size_t kClientReadBuffer = 4096;
// Request bodies are moved in pieces of this size.
inline constexpr std::size_t kClientWriteBuffer = 4096;
// Longest chunk-size line accepted, extensions included, its CRLF not.
inline constexpr std::size_t kMaxChunkLine = 4096;

// What the client writes as one request. Views only: the caller keeps the data alive until
// writeRequest completes.
struct OutgoingRequest {
  std::string_view method;    // "" means GET
  std::string_view target;    // escaped path, e.g. "/containers/json"
  std::string_view rawQuery;  // appended after "?" when not empty
  std::string_view host;      // cut at the first blank or "/", an IPv6 zone removed
  // Sent when `headers` hold no User-Agent at all; "" sends none. A User-Agent in `headers`
  // wins, and an empty one there sends none.
  std::string_view defaultUserAgent = "kestrane/" KESTRANE_VERSION;
  bool close = false;        // adds "Connection: close" unless the headers already say so
  bool chunked = false;      // the body goes chunk-coded ("Transfer-Encoding: chunked")
  std::int64_t contentLength = 0;  // > 0: sent as "Content-Length"; POST and PUT say 0 when bodiless
  // Every other header. Host, User-Agent, Content-Length, Transfer-Encoding and Trailer in
  // it are ignored; a "Trailer" declaration there is honoured for a chunked body.
  const Headers* headers = nullptr;
  // Trailer fields written after a chunked body; read only once the body has ended.
  const Headers* trailers = nullptr;
  // Streamed when chunked or contentLength > 0, in pieces of up to bodyPiece bytes.
  BodyReader* body = nullptr;
  std::size_t bodyPiece = kClientWriteBuffer;
};

// The Host value as it goes on the wire: cut at the first blank or "/", and for a bracketed
// IPv6 literal the zone ("%eth0") removed.
std::string cleanHost(std::string_view host);

// The request line and header lines, ending with the blank line, in this order: request
// line ("HTTP/1.1" always), Host, User-Agent, Connection: close, the framing line,
// Trailer, then the other headers in ascending name order, one line per value, line breaks
// in values turned into blanks and the value trimmed.
std::string serializeRequestHead(const OutgoingRequest& req);
void appendRequestHead(std::string& out, const OutgoingRequest& req);

// A response head as read by ClientConn.
struct ResponseHead {
  int status = 0;
  unsigned version = 11;  // 10 or 11
  std::string reason;
  // Canonical names. Transfer-Encoding never appears (the reader removes the coding), nor
  // Content-Length when the body came chunked.
  Headers headers;
  std::int64_t contentLength = -1;  // -1 when not known from the head
  bool chunked = false;
  bool untilClose = false;  // the body runs to the end of the connection
  bool noBody = false;      // HEAD, 1xx, 204, 304, or a length of 0
  bool keepAlive = true;    // the connection could carry another request
  // Trailer fields of a chunked body, canonical names; filled once the body has ended.
  Headers trailers;
};

namespace detail {
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Streams whose descriptor can be read and written directly: bytes already there, or room
// already free, then take no trip through the reactor and the scheduler.
template <class Stream>
inline constexpr bool kPlainSocket = std::is_same_v<Stream, unix_stream::socket> || std::is_same_v<Stream, tcp::socket> ||
                                     std::is_same_v<Stream, LocalSocket>;

template <class Stream>
inline constexpr bool kTlsStream = std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>;

// Streams that join the reactor only before their first wait.
template <class Stream>
inline constexpr bool kLazySocket = std::is_same_v<Stream, LocalSocket>;

inline error_code lastSystemError() { return error_code(errno, asio::error::get_system_category()); }

// The lowest layer of a stream (the socket under a TLS stream).
template <class Stream>
auto& lowestLayer(Stream& s) {
  if constexpr (requires { s.lowest_layer(); }) return s.lowest_layer();
  else return s;
}

std::string writeErrorText(const error_code& ec);
std::string readErrorText(const error_code& ec);
// "0\r\n", the trailer fields in name order, "\r\n".
void appendLastChunk(std::string& out, const Headers* trailers);
// "<hex size>\r\n" into buf; the length written.
std::size_t chunkSizeLine(char* buf, std::size_t size);
// The bound on the bytes of a chunked body that the parser holds back until they are whole:
// `pending` starts where the parser stopped, wanting more. A chunk-size line longer than
// kMaxChunkLine is http::error::bad_chunk, a trailer section longer than
// kMaxResponseHeadBytes http::error::header_limit; clear while more bytes may complete them.
error_code chunkFramingBound(std::string_view pending);
// Chunk data that the parser could take from the buffer without reading: the bytes after a
// complete chunk-size line (1 for the last chunk, whose end is ready too).
std::size_t bufferedChunkBytes(const beast::flat_buffer& buffer);

// The client connection's response parser: the status line and fields go straight into a
// ResponseHead, body bytes into the buffer the reader lends it.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(ResponseHead& head) : head_(head) {}
  // Where body bytes go next; need_buffer once it is full or when there is none.
  void lend(asio::mutable_buffer buf) {
    data_ = static_cast<char*>(buf.data());
    room_ = buf.size();
  }
  std::size_t room() const { return room_; }
  // True once after a step that took the size line of a chunk with data; such a step takes
  // nothing else, so the bytes it used measure the line.
  bool tookChunkLine() { return std::exchange(chunkLine_, false); }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_response_impl(int code, beast::string_view reason, int version, error_code& ec) override;
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    ec = {};
    chunkLine_ = size != 0;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
  std::size_t take(beast::string_view body, error_code& ec);

  ResponseHead& head_;
  char* data_ = nullptr;
  std::size_t room_ = 0;
  bool headDone_ = false;
  bool chunkLine_ = false;
};

// Read buffers of kClientReadBuffer bytes kept per thread between connections.
beast::flat_buffer takeReadBuffer();
void giveReadBuffer(beast::flat_buffer buffer);
// Request head buffers and response header sets, kept per thread the same way.
std::string takeHeadBuffer();
void giveHeadBuffer(std::string buffer);
Headers takeHeaderSet();
void giveHeaderSet(Headers headers);

// Whether an idle plain socket is still usable: the peer has neither closed it nor sent
// anything unasked (one non-waiting peek). When it holds nothing, the reactor is told so, and
// the next read on the socket waits for the peer at once instead of first trying the socket
// in vain: the answer to a request sent next is never there that early. That failed receive
// cost the TCP relay 0.8-0.9 µs of CPU per request at 64 and 512 browsers (paired runs,
// median of 3).
bool idleSocketClean(tcp::socket& s);

// The framing facts of a parsed head: chunking, length, the end of the body, keep-alive.
void finishResponseHead(ResponseHead& head, const ResponseParser& parser);

// Takes a plain head with a final status and a Content-Length, whole at the start of the
// buffer, into head, framing facts included, as the parser and finishResponseHead would;
// false leaves both untouched.
bool takePlainResponseHead(beast::flat_buffer& buffer, ResponseHead& head, Headers& fields);
}  // namespace detail

// HTTP/1.1 exchanges over Stream: unix_stream::socket, LocalSocket, tcp::socket or
// asio::ssl::stream<tcp::socket>. One at a time: a request, then its response read to the
// end of its body, before the next request on a connection kept alive. Not thread-safe.
template <class Stream>
class ClientConn {
 public:
  explicit ClientConn(Stream stream)
      : stream_(std::move(stream)), buffer_(detail::takeReadBuffer()), body_(*this), out_(detail::takeHeadBuffer()) {
    head_.headers = detail::takeHeaderSet();
  }
  ~ClientConn() {
    detail::giveReadBuffer(std::move(buffer_));
    detail::giveHeadBuffer(std::move(out_));
    detail::giveHeaderSet(std::move(head_.headers));
  }
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  Stream& stream() { return stream_; }

  // Writes the head and streams the body. The error names the failed side: reading the
  // body that is passed on, or writing to the peer.
  asio::awaitable<Result<void>> writeRequest(const OutgoingRequest& req);
  // writeRequest without a coroutine, for a request with no body on a socket that takes
  // the head at once: the result when the write is over, or nothing when writeRequest must
  // still be awaited; it then carries on from where this stopped. It pays on the Unix relay's
  // short calls: without it, 1% and 5% fewer requests per second at 64 and 512 browsers and
  // 0.8-2.4 µs more CPU per request (paired runs, median of 3).
  std::optional<Result<void>> writeRequestNow(const OutgoingRequest& req);

  // Reads one response head, skipping interim 1xx answers other than 101. headRequest says
  // the request was HEAD, so no body follows whatever the head says. The error reads
  // "read: unexpected EOF" when the peer ended the connection before or inside the head.
  asio::awaitable<Result<void>> readResponse(bool headRequest);
  // The same, with the fields of the head appended to `fields` instead of head().headers,
  // which stays empty: for a caller that passes them on as they are.
  asio::awaitable<Result<void>> readResponse(bool headRequest, Headers& fields);
  // The same without a coroutine, for a Unix-domain socket whose answer is there already (the
  // caller has let the peer run, see yieldToReady): the result when the head was whole, or
  // nothing when readResponse with the same arguments must still be awaited; it then carries
  // on from where this stopped. On other streams it does nothing and always says so. Sparing
  // the reader's frame gave the Unix relay 1.01x the requests per second at 64 and 512
  // browsers, 0.4-0.5 µs less CPU per request (paired runs, median of 3).
  std::optional<Result<void>> readResponseNow(bool headRequest, Headers& fields);

  const ResponseHead& head() const { return head_; }
  ResponseHead& head() { return head_; }

  // What made the last readResponse fail, and whether any byte of an answer had come by then
  // (a kept connection that the peer ended while idle gives none).
  const error_code& readFailure() const { return readFailure_; }
  bool answerBegun() const { return answerBegun_; }

  // The response body: reads end with asio::error::eof at its end, and with
  // http::error::partial_message when the connection ends early.
  BodyReader& body() { return body_; }
  // A read of the body that needs no waiting (bytes already buffered, or the end reached):
  // true with n and ec set as the body's read would set them; false when the read must be
  // awaited. It pays for short answers through the Unix relay: 3% more requests per second
  // at 64 browsers, up to 3.5 µs less CPU per request (paired runs, median of 5).
  bool readBodyNow(asio::mutable_buffer buf, std::size_t& n, error_code& ec) {
    if (bodyDone_) {
      n = 0;
      ec = asio::error::eof;
      return true;
    }
    if (head_.chunked || buffer_.size() == 0 || buf.size() == 0) return false;
    ec = {};
    std::size_t want = buf.size();
    if (!head_.untilClose) want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(want)));
    n = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
    buffer_.consume(n);
    if (!head_.untilClose) {
      left_ -= static_cast<std::int64_t>(n);
      if (left_ <= 0) bodyDone_ = true;
    }
    return true;
  }
  // True once the body has been read to its end (or failed).
  bool bodyEnded() const { return bodyDone_; }
  // Bytes read from the stream and not yet taken.
  std::size_t buffered() const { return buffer_.size(); }

  // The rest of a body of known length in identity coding, as it lies, for a caller that
  // moves it from the socket itself (net/splice.hpp): `buffered` gets the bytes of it already
  // read past the head, which go first, and the result is the count still in the socket.
  // -1, with nothing changed, for any other body and on a stream other than a plain socket.
  std::int64_t restOfBody(asio::const_buffer& buffered) const {
    if (!detail::kPlainSocket<Stream> || bodyDone_ || head_.chunked || head_.untilClose || left_ <= 0) return -1;
    std::size_t taken = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buffer_.size())));
    buffered = asio::const_buffer(buffer_.data().data(), taken);
    return left_ - static_cast<std::int64_t>(taken);
  }
  // After restOfBody, once the caller has moved the rest (or failed to): the body is over.
  void restMoved() {
    buffer_.consume(static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buffer_.size()))));
    left_ = 0;
    bodyDone_ = true;
  }

  // Body bytes that a read can take now without waiting, as far as can be told cheaply
  // (buffered plus what the socket holds); 0 says the peer has nothing more ready.
  std::size_t readyBytes() {
    // Buffered body bytes answer without asking the socket.
    if (!head_.chunked && buffer_.size() > 0) return buffer_.size();
    error_code ec;
    std::size_t n = detail::lowestLayer(stream_).available(ec);
    if (ec) n = 0;
    if constexpr (detail::kTlsStream<Stream>) {
      // Records already read from the socket wait inside the TLS stream: decrypted, or not
      // yet, in its input.
      SSL* ssl = stream_.native_handle();
      n += static_cast<std::size_t>(SSL_pending(ssl)) + BIO_ctrl_pending(SSL_get_rbio(ssl));
    }
    if (!head_.chunked) return n + buffer_.size();
    return n + detail::bufferedChunkBytes(buffer_);
  }

  // The stream and whatever was read past the response head (or past the body bytes taken
  // so far), which the taker hands on before anything it reads itself; the connection is
  // no longer usable as HTTP afterwards.
  struct Raw {
    Stream stream;
    beast::flat_buffer buffer;

    // One read straight from the stream (the buffer is the taker's).
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) {
      if constexpr (detail::kLazySocket<Stream>) {
        if ((ec = stream.watch())) co_return 0;
      }
      auto [rec, n] = co_await stream.async_read_some(buf, detail::kUseTuple);
      ec = rec;
      co_return n;
    }
    asio::awaitable<void> writeAll(asio::const_buffer buf, error_code& ec) {
      if constexpr (detail::kLazySocket<Stream>) {
        if ((ec = stream.watch())) co_return;
      }
      auto [wec, n] = co_await asio::async_write(stream, buf, detail::kUseTuple);
      (void)n;
      ec = wec;
    }
    // Ends the sending side, which the peer reads as the end of its input. A TLS stream has
    // no half-close (its close_notify ends it both ways), so it is left as it is.
    void shutdownWrite() {
      if constexpr (!detail::kTlsStream<Stream>) ::shutdown(stream.native_handle(), SHUT_WR);
    }
    void close() {
      error_code ignored;  // closing twice or after a failure is harmless
      detail::lowestLayer(stream).close(ignored);
    }
  };
  Raw release() && { return Raw{std::move(stream_), std::move(buffer_)}; }

  void close() {
    error_code ignored;
    detail::lowestLayer(stream_).close(ignored);
  }

 private:
  using Parser = detail::ResponseParser;

  class ResponseBody final : public BodyReader {
   public:
    explicit ResponseBody(ClientConn& c) : c_(c) {}
    asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
      return c_.readBody(buf, ec);
    }

   private:
    ClientConn& c_;
  };

  // readResponse's coroutine; the fields go to fieldsTo().
  asio::awaitable<Result<void>> readHead(bool headRequest);
  // A fresh head and parser; a failed head read (the text to report); a head read to its end.
  void startHead(bool headRequest);
  Result<void> failHead(const error_code& ec);
  void endHead();
  asio::awaitable<std::size_t> readBody(asio::mutable_buffer buf, error_code& ec);
  // One read from the stream into buf (not empty). `ready` says the bytes are likely there
  // already: a plain socket is then read at once, and only waits when it holds nothing.
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, bool ready, error_code& ec);
  // One step of the parser over the read buffer, reading when it needs more: what
  // http::async_read_some does, without its composed operation.
  // With `scanned`, a plain head whole in the buffer is taken without the parser first, and
  // *scanned says so.
  asio::awaitable<error_code> parseSome(bool ready, bool* scanned = nullptr);
  // One step of the parser (after the scan, with `scanned`) over what the buffer holds: true
  // when that settles it, with ec as parseSome returns it; false when more bytes are needed.
  bool parseBuffered(bool* scanned, error_code& ec);
  // parseSome's first step when the bytes are likely there already, without a coroutine:
  // true with ec set as parseSome would return it; false when nothing could be read yet.
  // Without it the Unix relay served 1-3% fewer requests per second at 64 and 512 browsers,
  // at 0.4-2.2 µs more CPU per request (two sets of paired runs, median of 3).
  bool parseNow(bool* scanned, error_code& ec);
  asio::awaitable<error_code> writeAll(asio::const_buffer a, asio::const_buffer b = {}, asio::const_buffer c = {},
                                       asio::const_buffer d = {});

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  ResponseHead head_;
  ResponseBody body_;
  std::int64_t left_ = 0;  // identity body bytes still to come
  bool bodyDone_ = true;
  std::string out_;
  std::size_t outSent_ = 0;  // head bytes writeRequestNow already sent
  Headers* fieldsTo_ = nullptr;  // where a scanned head's fields go, when not into head_
  error_code readFailure_;
  bool answerBegun_ = false;
  bool headResumed_ = false;  // readResponseNow began the head that readHead reads on

  Headers& fieldsTo() { return fieldsTo_ != nullptr ? *fieldsTo_ : head_.headers; }
};

template <class Stream>
asio::awaitable<error_code> ClientConn<Stream>::writeAll(asio::const_buffer a, asio::const_buffer b,
                                                         asio::const_buffer c, asio::const_buffer d) {
  std::array<asio::const_buffer, 4> bufs{a, b, c, d};
  if constexpr (detail::kPlainSocket<Stream>) {
    // A socket with room takes the whole write at once; the reactor is only needed to wait.
    error_code sendError;
    if (sendNow(stream_.native_handle(), bufs, sendError)) co_return error_code();
    if (sendError) co_return sendError;
  }
  if constexpr (detail::kLazySocket<Stream>) {
    if (error_code ec = stream_.watch()) co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(stream_, bufs, detail::kUseTuple);
  (void)n;
  co_return ec;
}

template <class Stream>
asio::awaitable<std::size_t> ClientConn<Stream>::readSome(asio::mutable_buffer buf, bool ready, error_code& ec) {
  ec = {};
  if constexpr (detail::kPlainSocket<Stream>) {
    if (ready) {
      ssize_t n;
      do {
        n = ::recv(stream_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = detail::lastSystemError();
        co_return 0;
      }
    }
  }
  (void)ready;
  if constexpr (detail::kLazySocket<Stream>) {
    if ((ec = stream_.watch())) co_return 0;
  }
  auto [rec, n] = co_await stream_.async_read_some(buf, detail::kUseTuple);
  ec = rec;
  co_return n;
}

template <class Stream>
asio::awaitable<error_code> ClientConn<Stream>::parseSome(bool ready, bool* scanned) {
  error_code ec;
  if (buffer_.size() > 0 && parseBuffered(scanned, ec)) co_return ec;
  for (;;) {
    std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) co_return error_code(http::error::buffer_overflow);
    error_code rec;
    std::size_t n = co_await readSome(buffer_.prepare(size), ready, rec);
    buffer_.commit(n);
    if (rec == asio::error::eof) {
      if (!parser_->got_some()) co_return error_code(http::error::end_of_stream);
      // The message may end with the connection; the caller sees the end on its next read.
      ec = {};
      parser_->put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
    if (parseBuffered(scanned, ec)) co_return ec;
  }
}

template <class Stream>
bool ClientConn<Stream>::parseBuffered(bool* scanned, error_code& ec) {
  ec = {};
  // The parser uses nothing of a head until it is whole, so the scan may go first each time.
  if (scanned != nullptr && (*scanned = detail::takePlainResponseHead(buffer_, head_, fieldsTo()))) return true;
  std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  // A size line that came whole has the bound of one still arriving (4: its CRLF and the
  // one that ends the chunk before it).
  if (parser_->tookChunkLine() && used > kMaxChunkLine + 4) {
    ec = http::error::bad_chunk;
    return true;
  }
  if (ec != http::error::need_more) return true;
  // The head has its limit in the parser; the lines of a chunked body have theirs here, so
  // a peer that never ends one cannot make the buffer grow without end.
  if (parser_->is_header_done() && parser_->chunked()) {
    ec = detail::chunkFramingBound({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
    if (ec) return true;
    ec = http::error::need_more;
  }
  return false;
}

template <class Stream>
bool ClientConn<Stream>::parseNow(bool* scanned, error_code& ec) {
  ec = {};
  if constexpr (!detail::kPlainSocket<Stream>) {
    (void)scanned;
    return false;
  } else {
    if (buffer_.size() > 0 && parseBuffered(scanned, ec)) return true;
    for (;;) {
      std::size_t size = beast::read_size(buffer_, 65536);
      if (size == 0) {
        ec = http::error::buffer_overflow;
        return true;
      }
      auto room = buffer_.prepare(size);
      ssize_t n;
      do {
        n = ::recv(stream_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ec = {};
          return false;
        }
        ec = detail::lastSystemError();
        return true;
      }
      if (n == 0) {
        if (!parser_->got_some()) {
          ec = http::error::end_of_stream;
          return true;
        }
        ec = {};
        parser_->put_eof(ec);
        return true;
      }
      buffer_.commit(static_cast<std::size_t>(n));
      if (parseBuffered(scanned, ec)) return true;
    }
  }
}

template <class Stream>
std::optional<Result<void>> ClientConn<Stream>::writeRequestNow(const OutgoingRequest& req) {
  if constexpr (!detail::kPlainSocket<Stream>) {
    return std::nullopt;
  } else {
    bool hasBody = req.body != nullptr && (req.chunked || req.contentLength > 0);
    if (hasBody) return std::nullopt;
    out_.clear();
    out_.reserve(256 + req.target.size() + req.rawQuery.size() + req.host.size());
    appendRequestHead(out_, req);
    std::array<asio::const_buffer, 1> bufs{asio::buffer(out_)};
    error_code ec;
    if (sendNow(stream_.native_handle(), bufs, ec)) return Result<void>{};
    if (ec) return Result<void>{Error{detail::writeErrorText(ec)}};
    outSent_ = out_.size() - bufs[0].size();
    return std::nullopt;
  }
}

template <class Stream>
asio::awaitable<Result<void>> ClientConn<Stream>::writeRequest(const OutgoingRequest& req) {
  bool hasBody = req.body != nullptr && (req.chunked || req.contentLength > 0);
  if (!hasBody && outSent_ > 0) {
    // writeRequestNow sent the start of the head.
    auto ec = co_await writeAll(asio::buffer(out_) + std::exchange(outSent_, 0));
    if (ec) co_return Error{detail::writeErrorText(ec)};
    co_return Result<void>{};
  }
  out_.clear();
  out_.reserve(256 + req.target.size() + req.rawQuery.size() + req.host.size());
  appendRequestHead(out_, req);
  if (!hasBody) {
    if (auto ec = co_await writeAll(asio::buffer(out_))) co_return Error{detail::writeErrorText(ec)};
    co_return Result<void>{};
  }

  // The head goes out together with the first piece of the body. The buffer is not part of
  // the frame, which every request allocates, bodies or not.
  const std::size_t piece = std::max<std::size_t>(req.bodyPiece, 1);
  std::unique_ptr<char[]> buf(new char[piece]);
  std::int64_t left = req.contentLength;
  std::int64_t sent = 0;
  bool headPending = true;
  for (;;) {
    std::size_t want = piece;
    if (!req.chunked) want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    error_code rec;
    std::size_t n = co_await req.body->read(asio::buffer(buf.get(), want), rec);
    if (rec == asio::error::eof) break;
    if (rec) co_return Error{errorText(rec)};
    asio::const_buffer head = headPending ? asio::buffer(out_) : asio::const_buffer();
    headPending = false;
    error_code wec;
    if (req.chunked) {
      char line[24];
      std::size_t len = detail::chunkSizeLine(line, n);
      wec = co_await writeAll(head, asio::buffer(line, len), asio::buffer(buf.get(), n), asio::buffer("\r\n", 2));
    } else {
      wec = co_await writeAll(head, asio::buffer(buf.get(), n));
    }
    if (wec) co_return Error{detail::writeErrorText(wec)};
    sent += static_cast<std::int64_t>(n);
    if (!req.chunked) {
      left -= static_cast<std::int64_t>(n);
      if (left <= 0) break;
    }
  }
  if (!req.chunked && left > 0) {
    co_return Error{"http: ContentLength=" + std::to_string(req.contentLength) + " with Body length " +
                    std::to_string(sent)};
  }
  std::string tail;
  if (headPending) tail.swap(out_);
  if (req.chunked) detail::appendLastChunk(tail, req.trailers);
  if (!tail.empty()) {
    if (auto ec = co_await writeAll(asio::buffer(tail))) co_return Error{detail::writeErrorText(ec)};
  }
  co_return Result<void>{};
}

template <class Stream>
asio::awaitable<Result<void>> ClientConn<Stream>::readResponse(bool headRequest) {
  fieldsTo_ = nullptr;
  return readHead(headRequest);
}

template <class Stream>
asio::awaitable<Result<void>> ClientConn<Stream>::readResponse(bool headRequest, Headers& fields) {
  // readHead moves the fields of a head the parser took there at its end.
  fieldsTo_ = &fields;
  return readHead(headRequest);
}

template <class Stream>
void ClientConn<Stream>::startHead(bool headRequest) {
  // A fresh head; the header sets keep their room.
  Headers kept = std::move(head_.headers);
  Headers keptTrailers = std::move(head_.trailers);
  kept.clear();
  keptTrailers.clear();
  head_ = ResponseHead{};
  head_.headers = std::move(kept);
  head_.trailers = std::move(keptTrailers);
  parser_.emplace(head_);
  parser_->header_limit(kMaxResponseHeadBytes);
  parser_->body_limit(boost::none);
  if (headRequest) parser_->skip(true);
}

template <class Stream>
Result<void> ClientConn<Stream>::failHead(const error_code& ec) {
  fieldsTo_ = nullptr;
  headResumed_ = false;
  readFailure_ = ec;
  answerBegun_ = answerBegun_ || parser_->got_some();
  return Error{detail::readErrorText(ec)};
}

template <class Stream>
void ClientConn<Stream>::endHead() {
  bodyDone_ = head_.noBody;
  left_ = head_.contentLength;
  if (fieldsTo_ != nullptr) {
    // A head the parser took has its fields in head_.
    fieldsTo_->append(std::move(head_.headers));
    fieldsTo_ = nullptr;
  }
}

template <class Stream>
std::optional<Result<void>> ClientConn<Stream>::readResponseNow(bool headRequest, Headers& fields) {
  if constexpr (!detail::kLazySocket<Stream>) {
    (void)headRequest;
    (void)fields;
    return std::nullopt;
  } else {
    readFailure_ = {};
    answerBegun_ = false;
    fieldsTo_ = &fields;
    startHead(headRequest);
    error_code ec;
    bool scanned = false;
    bool settled = parseNow(headRequest ? nullptr : &scanned, ec);
    if (ec) return failHead(ec);
    int status = head_.status;
    // Not there yet, or an interim answer: readResponse carries on from here.
    if (!scanned && (!settled || !parser_->is_header_done() || (status >= 100 && status < 200 && status != 101))) {
      headResumed_ = true;
      return std::nullopt;
    }
    if (!scanned) detail::finishResponseHead(head_, *parser_);
    endHead();
    return Result<void>{};
  }
}

template <class Stream>
asio::awaitable<Result<void>> ClientConn<Stream>::readHead(bool headRequest) {
  // After readResponseNow, the head it began is read on.
  const bool resumed = std::exchange(headResumed_, false);
  if (!resumed) {
    readFailure_ = {};
    answerBegun_ = false;
  }
  for (bool first = true;; first = false) {
    error_code ec;
    bool scanned = false;
    if (!(first && resumed)) {
      startHead(headRequest);
      // The answer is seldom there yet when the request has just gone out. Whatever else is
      // ready runs first; a socket that has not joined the reactor is then tried at once, as
      // joining costs more than a read that finds nothing. A plain TCP socket waits in the
      // reactor at once instead: the trip through the scheduler bought nothing there (without
      // it, 1.05x the requests per second at 512 browsers, 35.8 against 37.5 µs of CPU per
      // request, and the same at 64; paired runs, median of 3).
      if constexpr (!std::is_same_v<Stream, tcp::socket>) co_await yieldToReady();
      // The usual case: the whole head is there by now, and is taken without waiting.
      if constexpr (detail::kLazySocket<Stream>) parseNow(headRequest ? nullptr : &scanned, ec);
    }
    while (!ec && !scanned && !parser_->is_header_done()) ec = co_await parseSome(false, headRequest ? nullptr : &scanned);
    if (ec) co_return failHead(ec);
    if (scanned) break;
    int status = head_.status;
    // Interim answers (100 Continue, 103 Early Hints) precede the real one; 101 is final.
    if (status >= 100 && status < 200 && status != 101) {
      answerBegun_ = true;
      continue;
    }
    detail::finishResponseHead(head_, *parser_);
    break;
  }
  endHead();
  co_return Result<void>{};
}

template <class Stream>
asio::awaitable<std::size_t> ClientConn<Stream>::readBody(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (bodyDone_) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;

  if (head_.chunked) {
    // The parser removes the chunk coding; it fills buf as far as one read allows.
    for (;;) {
      parser_->lend(buf);
      error_code rec = co_await parseSome(true);
      std::size_t got = buf.size() - parser_->room();
      parser_->lend({});
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        bodyDone_ = true;
        ec = rec == http::error::end_of_stream ? error_code(http::error::partial_message) : rec;
        co_return 0;
      }
      if (parser_->is_done()) bodyDone_ = true;
      if (got > 0) co_return got;
      if (bodyDone_) {
        ec = asio::error::eof;
        co_return 0;
      }
    }
  }

  // Identity body: buffered bytes first, then straight from the stream into buf.
  std::size_t want = buf.size();
  if (!head_.untilClose) want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(want)));
  std::size_t got = 0;
  if (buffer_.size() > 0) {
    got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
    buffer_.consume(got);
  } else {
    error_code rec;
    got = co_await readSome(asio::buffer(buf.data(), want), true, rec);
    if (rec && got == 0) {
      bodyDone_ = true;
      bool ended = rec == asio::error::eof || rec == asio::ssl::error::stream_truncated;
      if (ended && head_.untilClose) {
        ec = asio::error::eof;
      } else {
        ec = ended ? error_code(http::error::partial_message) : rec;
      }
      co_return 0;
    }
  }
  if (!head_.untilClose) {
    left_ -= static_cast<std::int64_t>(got);
    if (left_ <= 0) bodyDone_ = true;
  }
  co_return got;
}

// Built once, in client_conn.cpp, for the streams the system uses.
extern template class ClientConn<unix_stream::socket>;
extern template class ClientConn<LocalSocket>;
extern template class ClientConn<tcp::socket>;
extern template class ClientConn<asio::ssl::stream<tcp::socket>>;

}  // namespace kestrane::net
