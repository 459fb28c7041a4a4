// The server's response: the body held back until the framing is decided, the head written
// in one go, the body framed and sent without the reactor whenever the socket has room.

#include "net/response.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_date.hpp"
#include "net/send_now.hpp"
#include "net/sniff.hpp"
#include "net/splice.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// A body of up to this many bytes, written before the handler returns, gets a Content-Length.
constexpr std::size_t kChunkingThreshold = 2048;
// Output is collected up to this many bytes before it goes to the socket.
constexpr std::size_t kOutputBuffer = 4096;

// "Date" values change once a second; each thread keeps the last one it made.
std::string_view httpDate() {
  thread_local HttpDateCache cache;
  return cache.format(std::time(nullptr));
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

error_code lastError() { return error_code(errno, asio::error::get_system_category()); }

// Writes the head as framed into out: the status line, the handler's fields (less those the
// framing replaces), Date, Transfer-Encoding and Connection, and the blank line. Written
// through a cursor into room sized for its longest form.
void writeHead(std::string& out, bool http11, int code, const Headers& headers, const Framing& framing) {
  std::string_view reason = statusText(code);
  char num[16];
  auto [numEnd, ec] = std::to_chars(num, num + sizeof num, code);
  (void)ec;
  std::string_view codeText(num, static_cast<std::size_t>(numEnd - num));
  std::string_view date = framing.addDate ? httpDate() : std::string_view();
  std::size_t size = 9 + codeText.size() + 1 + reason.size() + 2;
  for (const auto& f : headers.fields()) size += f.name.size() + f.value.size() + 4;
  size += 6 + date.size() + 2 + 28 + 24 + 2;
  out.clear();
  out.resize(size);
  char* p = out.data();
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  put(codeText);
  *p++ = ' ';
  put(reason);
  put("\r\n");
  const bool mayBreak = headers.mayHoldLineBreaks();
  for (const auto& f : headers.fields()) {
    const std::string& n = f.name;
    bool isTE = named(n, "Transfer-Encoding");
    if (isTE && framing.chunked) continue;
    if (!framing.statusHasBody && (isTE || named(n, "Content-Length"))) continue;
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
  if (framing.addDate) {
    put("Date: ");
    put(date);
    put("\r\n");
  }
  if (framing.chunked) put("Transfer-Encoding: chunked\r\n");
  if (framing.sayClose) put("Connection: close\r\n");
  if (framing.sayKeepAlive) put("Connection: keep-alive\r\n");
  put("\r\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

Response::Response(tcp::socket& socket, beast::flat_buffer& in, Request& req)
    : socket_(socket), in_(in), req_(req), headers_(heldHeaders_.get()), pending_(heldPending_.get()),
      out_(heldOut_.get()) {
  // Room for the fields a typical answer carries, so the set grows once, not four times.
  headers_.reserve(8);
}

void Response::buildHead(bool handlerDone, std::string_view sniff) {
  if (!wroteHeader_) writeHeader(200);
  FramingInput in;
  in.status = status();
  in.head = req_.method == "HEAD";
  in.http11 = req_.protoAtLeast(1, 1);
  in.requestClose = req_.close;
  in.handlerDone = handlerDone;
  in.held = pending_.size();
  in.canSniff = !sniff.empty();
  decideFraming(in, headers_, framing_);
  if (framing_.dropLength) headers_.del("Content-Length");
  if (framing_.addType) headers_.add("Content-Type", detectContentType(sniff));
  if (framing_.addLength) headers_.add("Content-Length", std::to_string(pending_.size()));
  closeAfter_ = framing_.close;
  writeHead(out_, in.http11, in.status, headers_, framing_);
  headSent_ = true;
}

asio::awaitable<void> Response::sendOut(asio::const_buffer extra, error_code& ec, int flags) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), extra};
  error_code wec;
  if (!sendNow(socket_.native_handle(), bufs, wec, flags) && !wec) wec = co_await sendRest(socket_, bufs, flags);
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
  if (framing_.chunked || framing_.length < 0) {
    co_await ResponseWriter::writeFile(fd, offset, length, ec);
    co_return;
  }
  if (length <= 0 || !framing_.bodyAllowed) co_return;
  if (written_ + length > framing_.length) {
    fail(ec, asio::error::message_size);
    co_return;
  }
  // The head leaves in the same segment as the first file bytes.
  if (!out_.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::const_buffer()};
    error_code wec;
    if (!sendNow(socket_.native_handle(), bufs, wec, MSG_MORE) && !wec) wec = co_await sendRest(socket_, bufs, MSG_MORE);
    out_.clear();
    if (wec) {
      fail(ec, wec);
      co_return;
    }
  }
  auto off = static_cast<off_t>(offset);
  const int sock = socket_.native_handle();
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
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, kUse);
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

asio::awaitable<bool> Response::writeSpliced(asio::const_buffer buffered, SpliceEnd& from, std::int64_t count,
                                             SpliceResult& result) {
  result = {};
  if (hijacked_ || failed_ || aborted_ || count <= 0 || !req_.protoAtLeast(1, 1)) co_return false;
  const auto rest = static_cast<std::int64_t>(pending_.size() + buffered.size()) + count;
  if (!headSent_) {
    // The framing the head will get, decided beforehand as it would be with body bytes at
    // hand: it must be a declared length that is all of the rest, with no type to guess
    // from the body and no trailers.
    FramingInput in;
    in.status = status();
    in.head = req_.method == "HEAD";
    in.requestClose = req_.close;
    in.held = pending_.size();
    in.canSniff = true;
    Framing f;
    decideFraming(in, headers_, f);
    if (!f.bodyAllowed || f.chunked || f.addType || f.length != rest || !f.trailers.empty()) co_return false;
  } else if (framing_.chunked || !framing_.bodyAllowed || framing_.length < 0 || framing_.length - written_ != rest) {
    co_return false;
  }
  auto pipe = SplicePipe::open();
  if (!pipe) co_return false;
  if (!headSent_) buildHead(false, {});
  // Whatever precedes the spliced bytes (head, held body, the caller's buffered bytes) goes
  // out in one send.
  out_.append(pending_).append(static_cast<const char*>(buffered.data()), buffered.size());
  written_ += static_cast<std::int64_t>(pending_.size() + buffered.size());
  pending_.clear();
  SocketEnd<tcp::socket> to(socket_);
  result = co_await spliceBytes(*pipe, from, to, count, asio::buffer(out_));
  out_.clear();
  written_ += result.moved;
  if (result.writeError) {
    error_code ignored;
    fail(ignored, result.writeError);
  }
  co_return true;
}

// Frames body bytes (chunked when so decided) and moves them toward the socket.
bool Response::emitBuffered(asio::const_buffer data, error_code& ec) {
  if (data.size() == 0 || !framing_.bodyAllowed) return true;
  std::size_t n = data.size();
  if (framing_.length >= 0) {
    if (written_ + static_cast<std::int64_t>(n) > framing_.length) {
      // More than the declared length would corrupt the framing: refuse the excess.
      ec = asio::error::message_size;
      failed_ = true;
      closeAfter_ = true;
      return true;
    }
  }
  written_ += static_cast<std::int64_t>(n);
  if (framing_.chunked) {
    char head[24];
    auto [e, x] = std::to_chars(head, head + 16, n, 16);
    (void)x;
    *e++ = '\r';
    *e++ = '\n';
    out_.append(head, e);
  }
  if (out_.size() + n + 2 <= kOutputBuffer) {
    out_.append(static_cast<const char*>(data.data()), n);
    if (framing_.chunked) out_.append("\r\n");
    return true;
  }
  return false;
}

asio::awaitable<void> Response::emit(asio::const_buffer data, error_code& ec) {
  if (emitBuffered(data, ec)) co_return;
  co_await sendOut(data, ec);
  if (!ec && framing_.chunked) out_.append("\r\n");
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
    // The type is sniffed from the first 512 bytes of the body, buffered or not, where the
    // handler named none.
    std::string joined;
    std::string_view sniff = pending_;
    if (sniff.size() < 512 && !headers_.has("Content-Type")) {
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
  if (framing_.chunked) return false;
  noteShortBody();
  if (out_.empty()) return true;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::const_buffer()};
  error_code wec;
  if (sendNow(socket_.native_handle(), bufs, wec)) {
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
    if (framing_.chunked) out_.append("\r\n");
  }
  if (framing_.chunked) {
    out_.append("0\r\n");
    for (const auto& name : framing_.trailers) {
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
  if (framing_.chunked || framing_.length >= 0 || !framing_.bodyAllowed) return;
  linger reset{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  error_code ignored;  // the connection ends here whatever happens
  socket_.close(ignored);
}

HijackedConn Response::hijack() {
  hijacked_ = true;
  closeAfter_ = true;
  return {&socket_, &in_};
}

asio::awaitable<void> Response::waitClientGone() {
  auto& s = socket_;
  for (;;) {
    if (in_.size() == 0) {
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

}  // namespace kestrane::net
