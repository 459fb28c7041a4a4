// The HTTP/1.x server: accepts connections, parses requests with Beast's framing rules straight
// into our Request, and frames responses (Content-Length for short bodies, chunked or
// close-delimited for long ones, sniffed types).

#include "net/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/head_scan.hpp"
#include "net/http_date.hpp"
#include "net/log.hpp"
#include "net/recycle.hpp"
#include "net/send_now.hpp"
#include "net/sniff.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// A body of up to this many bytes, written before the handler returns, gets a Content-Length.
constexpr std::size_t kChunkingThreshold = 2048;
// Output is collected up to this many bytes before it goes to the socket.
constexpr std::size_t kOutputBuffer = 4096;
// Unread request body discarded after the handler so the connection can be kept.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// Read buffer of a connection between requests; a longer head grows it for that request only.
constexpr std::size_t kIdleBuffer = 512;
// Largest single read while a request head arrives.
constexpr std::size_t kMaxRead = 64 * 1024;

// Room for the fields of a browser's request, so the set is allocated once.
constexpr std::size_t kFieldsReserve = 16;

// Beast's request framing (Content-Length, chunked, the smuggling checks, the head limit)
// without its field storage: the request line and fields go straight into a Request, Host
// into `host`, fields after the head into `trailers`, and body bytes into the buffer given
// to parse(), so they are copied once, from the connection's buffer to the handler's.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // A relay streams bodies of any size.
    body_limit(boost::none);
  }

  // Parses from `in` and returns how many of its bytes were used; body bytes go to `dest`
  // (`taken` of them). ec is need_more when `in` ends inside an element, need_buffer when
  // `dest` is full; both leave the parser ready for the next call.
  std::size_t parse(asio::const_buffer in, asio::mutable_buffer dest, std::size_t& taken, error_code& ec) {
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

  int hostCount() const { return hostCount_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }

  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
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

  // Beast joins an obs-fold into a value of its own, outside the input; a fold after an
  // empty first line leaves a line break between the colon and the value.
  bool folded(beast::string_view name, beast::string_view value) const {
    const char* v = value.data();
    if (v < in_ || v > inEnd_) return true;
    const char* afterColon = name.data() + name.size() + 1;
    return v > afterColon && std::memchr(afterColon, '\n', static_cast<std::size_t>(v - afterColon)) != nullptr;
  }

  // Copies what fits; the rest stays in the input for the next parse.
  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(room_, body.size());
    // Bytes read straight into the destination are already in place.
    if (n > 0 && dest_ != body.data()) std::memcpy(dest_, body.data(), n);
    dest_ += n;
    room_ -= n;
    ec = n < body.size() ? error_code(http::error::need_buffer) : error_code();
    return n;
  }

  Request& req_;
  const char* in_ = nullptr;
  const char* inEnd_ = nullptr;
  char* dest_ = nullptr;
  std::size_t room_ = 0;
  int hostCount_ = 0;
  bool headDone_ = false;
};

// "Date" values change once a second; each thread keeps the last one it made.
std::string_view httpDate() {
  thread_local HttpDateCache cache;
  return cache.format(std::time(nullptr));
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Line breaks inside a value would split the head: they go out as blanks.
void appendFieldValue(std::string& out, std::string_view v) {
  if (!hasLineBreak(v)) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// A stored (canonical) field name equal to a known one.
bool named(const std::string& name, std::string_view known) {
  return name.size() == known.size() && std::memcmp(name.data(), known.data(), known.size()) == 0;
}

void setSocketOptions(tcp::socket& s) {
  error_code ec;
  // Small writes of interactive streams must not wait for Nagle.
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int period = 180;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Writes a canned answer for a request that never reached a handler.
asio::awaitable<void> writeRaw(tcp::socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), kUse);
}

error_code lastError() { return error_code(errno, asio::error::get_system_category()); }

class Connection;

// The body of the current request, read through the parser as the handler asks for it.
class RequestBody final : public BodyReader {
 public:
  // `none`: the head was taken without the parser and the request has no body.
  RequestBody(Connection& conn, RequestParser& parser, bool none) : conn_(conn), parser_(parser), none_(none) {
    // Past the head, one parse goes through as many chunks as the destination takes.
    parser_.eager(true);
  }
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override;
  bool done() const { return none_ || parser_.is_done(); }
  bool failed() const { return failed_; }
  bool expectContinue = false;

 private:
  std::size_t fail(error_code& ec, error_code why) {
    failed_ = true;
    ec = why;
    return 0;
  }

  Connection& conn_;
  RequestParser& parser_;
  bool none_;
  bool failed_ = false;
};

// Objects whose storage outlives the exchange that used it: a few per thread are kept
// between requests, so their lists and strings are not allocated again for every request.
template <class T>
class Recycled {
 public:
  Recycled() : obj_(Cache::take()) {
    if (!obj_) obj_ = std::make_unique<T>();
  }
  ~Recycled() {
    clear(*obj_);
    Cache::give(std::move(obj_));
  }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;
  T& get() { return *obj_; }

 private:
  using Cache = ThreadCache<std::unique_ptr<T>, 64>;
  static void clear(Request& r) { r.reset(); }
  static void clear(std::optional<RequestParser>& p) { p.reset(); }
  // A cleared set lets go of the room of a very large head itself.
  static void clear(Headers& h) { h.clear(); }
  static void clear(std::string& s) {
    // A buffer that grew for one large answer is not kept.
    if (s.capacity() > 4096) s = std::string();
    s.clear();
  }
  std::unique_ptr<T> obj_;
};

class Response final : public ResponseWriter {
 public:
  Response(Connection& conn, Request& req)
      : conn_(conn), req_(req), headers_(heldHeaders_.get()), pending_(heldPending_.get()), out_(heldOut_.get()) {
    // Room for the fields a typical answer carries, so the set grows once, not four times.
    headers_.reserve(8);
  }

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  asio::awaitable<void> write(asio::const_buffer data, error_code& ec) override;
  bool writeNow(asio::const_buffer data, error_code& ec) override;
  asio::awaitable<void> writeFile(int fd, std::int64_t offset, std::int64_t length, error_code& ec) override;
  asio::awaitable<void> flush(error_code& ec) override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  HijackedConn hijack() override;
  bool abort() override;
  asio::awaitable<void> waitClientGone() override;

  // Ends the response after the handler returned.
  asio::awaitable<void> finish(error_code& ec);
  // Ends it on the spot when that needs no waiting (the usual case: a short body sent with
  // its head at once); false when finish must run, which carries on from there.
  bool finishNow();
  bool hijacked() const { return hijacked_; }
  bool headSent() const { return headSent_; }
  // The connection cannot carry another request after this response.
  bool closeAfter() const { return closeAfter_; }

 private:
  void buildHead(bool handlerDone, std::string_view sniff);
  asio::awaitable<void> emit(asio::const_buffer data, error_code& ec);
  // The part of emit that needs no waiting: true when the bytes were framed and buffered
  // (or refused, with ec set); false when they must go to the socket with sendOut.
  bool emitBuffered(asio::const_buffer data, error_code& ec);
  asio::awaitable<void> sendOut(asio::const_buffer extra, error_code& ec, int flags = 0);
  void noteShortBody() {
    // Short of the declared length: the client can only tell by the connection closing.
    if (declaredLength_ >= 0 && bodyAllowed_ && written_ < declaredLength_) closeAfter_ = true;
  }
  void fail(error_code& ec, error_code why) {
    failed_ = true;
    closeAfter_ = true;
    ec = why;
  }
  // The end of an aborted response: where only the connection's end delimits the body, an
  // orderly close would read as its end, so the connection is reset instead.
  void cutOff();

  Connection& conn_;
  Request& req_;
  Recycled<Headers> heldHeaders_;
  Recycled<std::string> heldPending_;
  Recycled<std::string> heldOut_;
  Headers& headers_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool bodyAllowed_ = true;
  bool pendingFramed_ = false;  // finishNow framed pending_ but could not buffer it
  std::int64_t declaredLength_ = -1;
  std::int64_t written_ = 0;
  std::string& pending_;  // body bytes held until the framing is decided
  std::string& out_;      // bytes on their way to the socket
  std::vector<std::string> trailerNames_;
};

class Connection {
 public:
  Connection(tcp::socket socket, HandlerPtr handler) : socket_(std::move(socket)), handler_(std::move(handler)) {}
  asio::awaitable<void> run();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  HandlerPtr handler_;
  std::string remoteAddr_;

 private:
  asio::awaitable<bool> serveOne();
  asio::awaitable<bool> drainBody(RequestBody& body);
  static bool parseTarget(Request& req);
  void noteRemoteAddr();
  bool takePlainHead(Request& req, bool& keepAlive, int& hostCount);
};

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
    auto [wec, n] = co_await asio::async_write(conn_.socket_, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kUse);
    (void)n;
    if (wec) {
      failed_ = true;
      ec = wec;
      co_return 0;
    }
  }
  auto& in = conn_.buffer_;
  for (;;) {
    if (in.size() > 0) {
      std::size_t taken = 0;
      error_code pec;
      std::size_t used = parser_.parse(in.data(), buf, taken, pec);
      in.consume(used);
      if (pec && pec != http::error::need_more && pec != http::error::need_buffer) co_return fail(ec, pec);
      if (taken > 0) co_return taken;
      if (parser_.is_done()) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (used > 0 && in.size() > 0 && pec != http::error::need_more) continue;
    }
    auto left = parser_.content_length_remaining();
    if (in.size() == 0 && !parser_.chunked() && left && *left > 0) {
      // Nothing buffered and a known length: read into the handler's buffer, no further
      // than the body's end, and let the parser count the bytes where they are.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, buf.size()));
      auto [rec, n] = co_await conn_.socket_.async_read_some(asio::buffer(buf.data(), want), kUse);
      if (rec) co_return fail(ec, rec == asio::error::eof ? error_code(http::error::partial_message) : rec);
      std::size_t taken = 0;
      error_code pec;
      parser_.parse(asio::const_buffer(buf.data(), n), asio::buffer(buf.data(), n), taken, pec);
      if (pec && pec != http::error::need_buffer) co_return fail(ec, pec);
      co_return taken;
    }
    std::size_t room = std::clamp<std::size_t>(std::max(in.capacity() - in.size(), buf.size()), kIdleBuffer, kMaxRead);
    auto [rec, n] = co_await conn_.socket_.async_read_some(in.prepare(room), kUse);
    in.commit(n);
    // A body cut off by the end of the stream.
    if (rec) co_return fail(ec, rec == asio::error::eof ? error_code(http::error::partial_message) : rec);
  }
}

void Response::buildHead(bool handlerDone, std::string_view sniff) {
  if (!wroteHeader_) writeHeader(200);
  int code = status();
  bool isHead = req_.method == "HEAD";
  bool statusHasBody = bodyAllowedForStatus(code);
  bodyAllowed_ = statusHasBody && !isHead;

  // One pass finds the fields that decide the framing. Names in a Headers are canonical, so
  // the known ones compare exactly.
  const std::string* cl = nullptr;
  bool hasTE = false;
  bool hasType = false;
  bool hasEncoding = false;
  bool hasDate = false;
  bool askedClose = false;
  for (const auto& f : headers_.fields()) {
    const std::string& n = f.name;
    switch (n.size()) {
      case 4: hasDate = hasDate || named(n, "Date"); break;
      case 7:
        if (!named(n, "Trailer")) break;
        for (std::string_view rest = f.value; !rest.empty();) {
          auto comma = rest.find(',');
          std::string_view item = trimBlanks(rest.substr(0, comma), " ");
          if (!item.empty()) trailerNames_.push_back(canonicalHeaderKey(item));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      case 10: askedClose = askedClose || (named(n, "Connection") && headerHasToken(f.value, "close")); break;
      case 12: hasType = hasType || named(n, "Content-Type"); break;
      case 14: if (cl == nullptr && named(n, "Content-Length")) cl = &f.value; break;
      case 16: hasEncoding = hasEncoding || named(n, "Content-Encoding"); break;
      case 17: hasTE = hasTE || named(n, "Transfer-Encoding"); break;
      default: break;
    }
  }
  bool hasTrailers = !trailerNames_.empty();

  if (cl != nullptr) {
    std::int64_t v = -1;
    auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (e == std::errc() && p == cl->data() + cl->size() && v >= 0) declaredLength_ = v;
    else headers_.del("Content-Length");
  }

  if (statusHasBody && !hasType && !hasTE && !sniff.empty() && !hasEncoding) {
    headers_.add("Content-Type", detectContentType(sniff));
  }
  if (handlerDone && !hasTrailers && !hasTE && statusHasBody && declaredLength_ < 0 && (!isHead || !pending_.empty())) {
    declaredLength_ = static_cast<std::int64_t>(pending_.size());
    // No valid length is left in the set: the one found above was removed.
    headers_.add("Content-Length", std::to_string(pending_.size()));
  }

  bool http11 = req_.protoAtLeast(1, 1);
  bool keepAlive = !req_.close && !askedClose;
  if (statusHasBody && declaredLength_ < 0 && !isHead) {
    if (http11 && !hasTE) {
      chunked_ = true;
    } else if (!http11 || !hasTE) {
      // Without a length or chunking the body ends with the connection.
      keepAlive = false;
    }
  }
  if (isHead && declaredLength_ < 0 && !http11) keepAlive = false;
  closeAfter_ = !keepAlive;

  std::string_view reason = statusText(code);
  char num[16];
  auto [numEnd, ec2] = std::to_chars(num, num + sizeof num, code);
  (void)ec2;
  std::string_view codeText(num, static_cast<std::size_t>(numEnd - num));
  std::string_view date = hasDate ? std::string_view() : httpDate();
  // The head is written through a cursor into room sized for its longest form: status line,
  // fields, Date, Transfer-Encoding, Connection and the closing blank line.
  std::size_t size = 9 + codeText.size() + 1 + reason.size() + 2;
  for (const auto& f : headers_.fields()) size += f.name.size() + f.value.size() + 4;
  size += 6 + date.size() + 2 + 28 + 24 + 2;
  out_.clear();
  out_.resize(size);
  char* p = out_.data();
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  put(codeText);
  *p++ = ' ';
  put(reason);
  put("\r\n");
  const bool mayBreak = headers_.mayHoldLineBreaks();
  for (const auto& f : headers_.fields()) {
    const std::string& n = f.name;
    bool isTE = named(n, "Transfer-Encoding");
    if (isTE && chunked_) continue;
    if (!statusHasBody && (isTE || named(n, "Content-Length"))) continue;
    put(n);
    put(": ");
    // Line breaks inside a value would split the head: they go out as blanks.
    if (!mayBreak || !hasLineBreak(f.value)) {
      put(f.value);
    } else {
      for (char c : f.value) *p++ = c == '\r' || c == '\n' ? ' ' : c;
    }
    put("\r\n");
  }
  if (!hasDate) {
    put("Date: ");
    put(date);
    put("\r\n");
  }
  if (chunked_) put("Transfer-Encoding: chunked\r\n");
  if (closeAfter_ && !askedClose && http11) put("Connection: close\r\n");
  if (!closeAfter_ && !http11) put("Connection: keep-alive\r\n");
  put("\r\n");
  out_.resize(static_cast<std::size_t>(p - out_.data()));
  headSent_ = true;
}

asio::awaitable<void> Response::sendOut(asio::const_buffer extra, error_code& ec, int flags) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), extra};
  error_code wec;
  if (!sendNow(conn_.socket_.native_handle(), bufs, wec, flags) && !wec) wec = co_await sendRest(conn_.socket_, bufs, flags);
  out_.clear();
  if (wec) fail(ec, wec);
}

asio::awaitable<void> Response::writeFile(int fd, std::int64_t offset, std::int64_t length, error_code& ec) {
  ec = {};
  if (hijacked_ || failed_) {
    ec = asio::error::connection_aborted;
    co_return;
  }
  if (!wroteHeader_) writeHeader(200);
  // Straight from the page cache only when the head needs none of the bytes: a type is
  // named, a length declared and nothing is held back for the framing decision.
  if (!headSent_ && (!pending_.empty() || !headers_.has("Content-Type") || headers_.get("Content-Length").empty())) {
    co_await ResponseWriter::writeFile(fd, offset, length, ec);
    co_return;
  }
  if (!headSent_) buildHead(false, {});
  if (chunked_ || declaredLength_ < 0) {
    co_await ResponseWriter::writeFile(fd, offset, length, ec);
    co_return;
  }
  if (length <= 0 || !bodyAllowed_) co_return;
  if (written_ + length > declaredLength_) {
    fail(ec, asio::error::message_size);
    co_return;
  }
  // The head leaves in the same segment as the first file bytes.
  if (!out_.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::const_buffer()};
    error_code wec;
    if (!sendNow(conn_.socket_.native_handle(), bufs, wec, MSG_MORE) && !wec) wec = co_await sendRest(conn_.socket_, bufs, MSG_MORE);
    out_.clear();
    if (wec) {
      fail(ec, wec);
      co_return;
    }
  }
  auto off = static_cast<off_t>(offset);
  const int sock = conn_.socket_.native_handle();
  while (length > 0) {
    ssize_t n = ::sendfile(sock, fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30)));
    if (n > 0) {
      written_ += n;
      length -= n;
      continue;
    }
    if (n == 0) {
      // The file is shorter than it was: the body stays short and the connection ends.
      ec = asio::error::eof;
      co_return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [wec] = co_await conn_.socket_.async_wait(tcp::socket::wait_write, kUse);
      if (wec) {
        fail(ec, wec);
        co_return;
      }
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && off == static_cast<off_t>(offset)) {
      // A file system that cannot splice: read and write instead.
      co_await ResponseWriter::writeFile(fd, offset, length, ec);
      co_return;
    }
    fail(ec, lastError());
    co_return;
  }
}

// Frames body bytes (chunked when so decided) and moves them toward the socket.
bool Response::emitBuffered(asio::const_buffer data, error_code& ec) {
  if (data.size() == 0 || !bodyAllowed_) return true;
  std::size_t n = data.size();
  if (declaredLength_ >= 0) {
    if (written_ + static_cast<std::int64_t>(n) > declaredLength_) {
      // More than the declared length would corrupt the framing: refuse the excess.
      ec = asio::error::message_size;
      failed_ = true;
      closeAfter_ = true;
      return true;
    }
  }
  written_ += static_cast<std::int64_t>(n);
  if (chunked_) {
    char head[24];
    auto [e, x] = std::to_chars(head, head + 16, n, 16);
    (void)x;
    *e++ = '\r';
    *e++ = '\n';
    out_.append(head, e);
  }
  if (out_.size() + n + 2 <= kOutputBuffer) {
    out_.append(static_cast<const char*>(data.data()), n);
    if (chunked_) out_.append("\r\n");
    return true;
  }
  return false;
}

asio::awaitable<void> Response::emit(asio::const_buffer data, error_code& ec) {
  if (emitBuffered(data, ec)) co_return;
  co_await sendOut(data, ec);
  if (!ec && chunked_) out_.append("\r\n");
}

bool Response::writeNow(asio::const_buffer data, error_code& ec) {
  ec = {};
  if (hijacked_ || failed_) {
    ec = asio::error::connection_aborted;
    return true;
  }
  if (headSent_ || pending_.size() + data.size() > kChunkingThreshold) return false;
  if (!wroteHeader_) writeHeader(200);
  pending_.append(static_cast<const char*>(data.data()), data.size());
  return true;
}

asio::awaitable<void> Response::write(asio::const_buffer data, error_code& ec) {
  if (writeNow(data, ec)) co_return;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_) {
    // The type is sniffed from the first 512 bytes of the body, buffered or not.
    std::string joined;
    std::string_view sniff = pending_;
    if (sniff.size() < 512) {
      joined.assign(pending_).append(static_cast<const char*>(data.data()), std::min(data.size(), 512 - sniff.size()));
      sniff = joined;
    }
    buildHead(false, sniff);
    // The held bytes go out from where they are; the buffer keeps its room for the next
    // exchange.
    co_await emit(asio::buffer(pending_), ec);
    pending_.clear();
    if (ec) co_return;
  }
  co_await emit(data, ec);
}

asio::awaitable<void> Response::flush(error_code& ec) {
  ec = {};
  if (hijacked_ || failed_) {
    ec = asio::error::connection_aborted;
    co_return;
  }
  if (!headSent_) {
    buildHead(false, pending_);
    co_await emit(asio::buffer(pending_), ec);
    pending_.clear();
    if (ec) co_return;
  }
  if (!out_.empty()) co_await sendOut(asio::const_buffer(), ec);
}

// The usual end, a body held whole and sent with its head, takes no coroutine: the head is
// built, the bytes framed and sent at once. Whatever has to wait is left to finish(), which
// carries on from where this stopped.
bool Response::finishNow() {
  if (hijacked_ || failed_) return true;
  if (aborted_) {
    // What was written still goes out: finish() sends it.
    if (!out_.empty()) return false;
    cutOff();
    return true;
  }
  if (!headSent_) {
    buildHead(true, pending_);
    error_code ec;
    if (!emitBuffered(asio::buffer(pending_), ec)) {
      pendingFramed_ = true;
      return false;
    }
    pending_.clear();
    if (ec) return true;
  }
  if (chunked_) return false;
  noteShortBody();
  if (out_.empty()) return true;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::const_buffer()};
  error_code wec;
  if (sendNow(conn_.socket_.native_handle(), bufs, wec)) {
    out_.clear();
    return true;
  }
  if (wec) {
    out_.clear();
    error_code ignored;
    fail(ignored, wec);
    return true;
  }
  // The socket took part: finish() sends the rest.
  out_.erase(0, out_.size() - bufs[0].size());
  return false;
}

asio::awaitable<void> Response::finish(error_code& ec) {
  ec = {};
  if (hijacked_ || failed_) co_return;
  if (aborted_) {
    if (!out_.empty()) co_await sendOut(asio::const_buffer(), ec);
    cutOff();
    co_return;
  }
  if (!headSent_) {
    buildHead(true, pending_);
    co_await emit(asio::buffer(pending_), ec);
    pending_.clear();
    if (ec) co_return;
  } else if (pendingFramed_) {
    // finishNow built the head and framed the held body, which was too long to join it in
    // the buffer: the two go out together, as emit would send them.
    co_await sendOut(asio::buffer(pending_), ec);
    pending_.clear();
    if (ec) co_return;
    if (chunked_) out_.append("\r\n");
  }
  if (chunked_) {
    out_.append("0\r\n");
    for (const auto& name : trailerNames_) {
      for (auto v : headers_.values(name)) {
        out_.append(name).append(": ");
        appendFieldValue(out_, v);
        out_.append("\r\n");
      }
    }
    out_.append("\r\n");
  }
  noteShortBody();
  if (!out_.empty()) co_await sendOut(asio::const_buffer(), ec);
}

bool Response::abort() {
  if (hijacked_ || failed_) return true;
  if (!headSent_) {
    wroteHeader_ = false;
    status_ = 0;
    pending_.clear();
    return false;
  }
  aborted_ = true;
  closeAfter_ = true;
  return true;
}

void Response::cutOff() {
  if (chunked_ || declaredLength_ >= 0 || !bodyAllowed_) return;
  linger reset{1, 0};
  ::setsockopt(conn_.socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  error_code ignored;  // the connection ends here whatever happens
  conn_.socket_.close(ignored);
}

HijackedConn Response::hijack() {
  hijacked_ = true;
  closeAfter_ = true;
  return {&conn_.socket_, &conn_.buffer_};
}

asio::awaitable<void> Response::waitClientGone() {
  auto& s = conn_.socket_;
  for (;;) {
    if (conn_.buffer_.size() == 0) {
      auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kUse);
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) {
        char byte;
        ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) co_return;  // orderly close or reset
      } else {
        co_return;
      }
    }
    // The client sent more (a pipelined request): it is still there; wait until cancelled.
    asio::steady_timer forever(s.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kUse);
    co_return;
  }
}

asio::awaitable<void> Connection::run() {
  setSocketOptions(socket_);
  for (;;) {
    if (buffer_.size() == 0) {
      // Between requests the connection holds this small frame and a small buffer only; the
      // parser, the request and the response exist while a request is served.
      if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kIdleBuffer), kUse);
      // End of stream or a reset between requests is how keep-alive connections end.
      if (ec) break;
      buffer_.commit(n);
    }
    bool again = false;
    try {
      again = co_await serveOne();
    } catch (const std::exception& e) {
      log(std::string("http: panic serving ") + e.what());
      again = false;
    }
    if (!again) break;
  }
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

// Serves one request; false when the connection must end.
asio::awaitable<bool> Connection::serveOne() {
  Recycled<Request> heldRequest;
  Request& req = heldRequest.get();
  // Outside the frame, which then stays small enough for the allocator's per-thread cache.
  Recycled<std::optional<RequestParser>> heldParser;
  RequestParser& parser = heldParser.get().emplace(req);

  // The head is parsed from the buffer, reading more while it is incomplete. The one-pass
  // scan of the plain form is tried again after every read, but only until the parser has
  // taken a part of the head: it takes the request line and whole fields as they come, and
  // what is left in the buffer then is no head of its own.
  error_code ec;
  bool scanned = false;
  bool scannedKeepAlive = true;
  int scannedHosts = 0;
  bool parsing = false;
  for (;;) {
    if (!parsing && takePlainHead(req, scannedKeepAlive, scannedHosts)) {
      scanned = true;
      break;
    }
    std::size_t taken = 0;
    std::size_t used = parser.parse(buffer_.data(), asio::mutable_buffer(), taken, ec);
    buffer_.consume(used);
    if (used > 0) parsing = true;
    if (parser.is_header_done() || ec != http::error::need_more) break;
    std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), kIdleBuffer, kMaxRead);
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUse);
    buffer_.commit(n);
    ec = rec;
    if (ec == asio::error::eof) {
      ec = {};
      // A head cut off by the end of the stream.
      if (parser.got_some()) parser.put_eof(ec);
      else ec = http::error::end_of_stream;
    }
    if (ec) break;
  }
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      co_return false;
    }
    if (ec == http::error::header_limit) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec.category() == error_code(http::error::end_of_stream).category()) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n400 Bad Request");
    }
    co_return false;
  }

  if (req.versionMajor != 1) {
    co_await writeRaw(socket_, "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\n\r\nunsupported protocol version");
    co_return false;
  }
  auto badRequest = [&](std::string_view why) -> asio::awaitable<bool> {
    std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: ";
    text.append(why);
    co_await writeRaw(socket_, text);
    co_return false;
  };
  int hostCount = scanned ? scannedHosts : parser.hostCount();
  if (hostCount > 1) co_return co_await badRequest("too many Host headers");
  if (req.protoAtLeast(1, 1) && hostCount == 0) co_return co_await badRequest("missing required Host header");
  if (!parseTarget(req)) co_return co_await badRequest("invalid request URI");
  if (!req.url.host.empty()) req.host = req.url.host;

  req.close = scanned ? !scannedKeepAlive : !parser.keep_alive();
  req.chunked = !scanned && parser.chunked();
  if (req.chunked) req.contentLength = -1;
  else if (auto len = scanned ? boost::none : parser.content_length()) req.contentLength = static_cast<std::int64_t>(*len);
  else req.contentLength = 0;

  if (remoteAddr_.empty()) noteRemoteAddr();
  req.remoteAddr = remoteAddr_;

  RequestBody body(*this, parser, scanned);
  body.expectContinue = equalsFold(req.headers.get("Expect"), "100-continue") && !body.done() && req.protoAtLeast(1, 1);
  req.body = &body;

  Response resp(*this, req);
  bool threw = false;
  try {
    co_await handler_->serveHTTP(resp, req);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("http: panic serving ") + req.remoteAddr + ": " + e.what());
    threw = true;
  }
  if (resp.hijacked()) co_return false;
  if (threw) {
    if (!resp.headSent()) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    co_return false;
  }
  error_code fec;
  if (!resp.finishNow()) co_await resp.finish(fec);
  if (fec || resp.closeAfter()) co_return false;
  if (body.failed()) co_return false;

  if (body.done()) co_return true;
  if (body.expectContinue) co_return false;  // the client waits for a 100 that never came
  co_return co_await drainBody(body);
}

// The request-target into req.url; false when it is no valid target. Outside the coroutine,
// so the parsed URL of the uncommon forms takes no room in the frame every request allocates.
bool Connection::parseTarget(Request& req) {
  if (assignPlainRequestUri(req.url, req.target)) return true;
  auto url = parseRequestUri(req.target);
  if (!url) return false;
  req.url = std::move(url).value();
  return true;
}

// Takes a plain head that is whole in the buffer into req, as the parser would have; false
// leaves both untouched.
bool Connection::takePlainHead(Request& req, bool& keepAlive, int& hostCount) {
  std::size_t size = buffer_.size();
  if (size == 0) return false;
  ScannedRequestHead head;
  if (!scanRequestHead({static_cast<const char*>(buffer_.data().data()), size}, head)) return false;
  req.method.assign(head.method);
  req.target.assign(head.target);
  req.versionMajor = 1;
  req.versionMinor = head.versionMinor;
  hostCount = 0;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    const HeadField& f = head.fields[i];
    if (equalsFold(f.name(), "Host")) {
      if (hostCount++ == 0) req.host.assign(f.value());
      continue;
    }
    if (req.headers.empty()) req.headers.reserve(kFieldsReserve);
    req.headers.addParsed(f.name(), f.value());
  }
  keepAlive = head.keepAlive;
  buffer_.consume(head.size);
  return true;
}

void Connection::noteRemoteAddr() {
  error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return;
  auto addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  remoteAddr_ = addr.is_v6() ? "[" + host + "]:" : host + ":";
  remoteAddr_ += std::to_string(endpoint.port());
}

// Discards what the handler left of the body so the next request starts at its head; false
// when too much is left or the body fails. A frame of its own keeps the sink out of the
// frame that every request allocates.
asio::awaitable<bool> Connection::drainBody(RequestBody& body) {
  std::array<char, 8192> sink;
  std::size_t discarded = 0;
  while (!body.done()) {
    error_code rec;
    std::size_t got = co_await body.read(asio::buffer(sink), rec);
    if (rec == asio::error::eof) break;
    if (rec) co_return false;
    discarded += got;
    if (discarded > kMaxDiscard) co_return false;
  }
  co_return true;
}

}  // namespace

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler) {
  Connection conn(std::move(socket), std::move(handler));
  co_await conn.run();
}

// One io_context per thread: a connection and every task it starts stay on one thread, so
// they need no strand, and the threads share no scheduler lock. Every context accepts from
// the one listening socket (through a descriptor of its own), so a connection goes to a
// thread that is free to take it rather than to one whose CPU is busy.
struct Server::Impl {
  explicit Impl(HandlerPtr h) : handler(std::move(h)) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*contexts[0]);
  }
  HandlerPtr handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  // stop() may come from another thread before serve() has made its contexts.
  std::mutex mutex;
  bool stopRequested = false;

  // The acceptors of the other contexts, on duplicates of the listening descriptor.
  std::vector<tcp::acceptor> moreAcceptors;

  // Accepted connections go to the contexts in turn, whichever context's acceptor took
  // them, so that every thread serves as many connections as the others. Left to the
  // acceptors, a burst of connections lands mostly on the thread that happens to be awake,
  // and its connections then wait longer than the rest.
  std::atomic<std::size_t> nextContext{0};

  // The accepted socket, moved to the next context in turn. Accepting straight onto another
  // context would leave each pending accept holding a socket of another context, which the
  // contexts' teardown cannot undo in any order.
  tcp::socket handOut(tcp::socket socket) {
    auto& target = *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    if (socket.get_executor() == asio::any_io_executor(target.get_executor())) return socket;
    error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return socket;
    int fd = socket.release(ec);
    if (ec) return socket;
    tcp::socket moved(target);
    moved.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return moved;
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
    for (;;) {
      auto [ec, accepted] = co_await acc.async_accept(kUse);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or a connection reset before accept: keep serving the others.
        asio::steady_timer pause(acc.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kUse);
        continue;
      }
      tcp::socket socket = handOut(std::move(accepted));
      if (!socket.is_open()) continue;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveConnection(std::move(socket), handler), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log(std::string("http: connection ended by ") + x.what());
        }
      });
    }
  }
};

Server::Server(HandlerPtr handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
Server::~Server() = default;

Result<void> Server::listen(std::string_view addr) {
  std::string where = addr.empty() ? ":http" : std::string(addr);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Error{"listen tcp " + where + ": " + std::string(op) + (op.empty() ? "" : ": ") + errorText(ec)};
  };
  std::string host;
  std::string port = "80";
  if (!addr.empty()) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error{"listen tcp " + where + ": address " + std::string(addr) + ": missing port in address"};
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "0";
  }
  error_code ec;
  tcp::resolver resolver(*impl_->contexts[0]);
  // The port is settled before the host, so that a bad one is never blamed on the host. A
  // number is taken whole or refused (the system's lookup would wrap 99999 to 34463); any
  // other text names a service.
  unsigned long p = 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto [ptr, e] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (e != std::errc() || p > 65535) return Error{"listen tcp " + where + ": invalid port"};
  } else {
    auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return Error{"listen tcp " + where + ": unknown port"};
    p = results.begin()->endpoint().port();
  }
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    auto results = resolver.resolve(host, std::to_string(p), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error{"listen tcp " + where + ": lookup " + host + ": " + (ec ? errorText(ec) : "no such host")};
    ep = results.begin()->endpoint();
  }
  auto& acc = *impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (host.empty()) {
    // All interfaces: one dual-stack socket takes IPv4 and IPv6.
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.bind(ep, ec);
  if (ec && host.empty() && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
    // No IPv6 on this host: fall back to IPv4 only.
    acc.close(ec);
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
  }
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopRequested = true;
  for (auto& c : impl_->contexts) c->stop();
}

unsigned short Server::port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void Server::serve(unsigned threads) {
  if (threads == 0) threads = 1;
  {
    std::lock_guard lock(impl_->mutex);
    while (impl_->contexts.size() < threads) impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    // A stop that came first holds: a stopped context's run() returns at once.
    if (impl_->stopRequested) {
      for (auto& c : impl_->contexts) c->stop();
    }
  }
  auto& acc = *impl_->acceptor;
  impl_->moreAcceptors.reserve(threads - 1);
  for (unsigned i = 1; i < threads && acc.is_open(); ++i) {
    int fd = ::fcntl(acc.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: fewer contexts accept, all still serve
    error_code ec;
    impl_->moreAcceptors.emplace_back(*impl_->contexts[i]);
    impl_->moreAcceptors.back().assign(acc.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      impl_->moreAcceptors.pop_back();
      break;
    }
  }
  asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(acc), asio::detached);
  for (auto& more : impl_->moreAcceptors) {
    asio::co_spawn(more.get_executor(), impl_->acceptLoop(more), asio::detached);
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  // Keep idle contexts running until stop().
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : impl_->contexts) {
    guards.push_back(asio::make_work_guard(*c));
    // Make each context's reactor now rather than at its first connection, so the set of
    // descriptors the process holds while idle does not grow with the first connections.
    asio::steady_timer warm(*c);
  }
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this, i] { impl_->contexts[i]->run(); });
  impl_->contexts[0]->run();
  for (auto& t : pool) t.join();
}

}  // namespace kestrane::net
