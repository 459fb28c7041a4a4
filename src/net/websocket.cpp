// The WebSocket server: the handshake on the raw connection, frame reading that streams data
// payloads straight into the caller's buffer, control frames, the write guard and the
// keep-alive pings.

#include "net/websocket.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/base64.hpp"
#include "net/send_now.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Largest payload of a control frame (RFC 6455 section 5.5); a pong echoes at most this much.
constexpr std::size_t kMaxControlPayload = 125;
// Texts up to this size are copied behind their head and sent as one piece.
constexpr std::size_t kOnePieceText = 256;
constexpr std::uint16_t kCloseProtocolError = 1002;

// Status line, an optional header line, the empty line and an optional text; no length
// header, since the connection ends right after.
std::string refusal(int status, std::string_view headerLine, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  if (!headerLine.empty()) out.append(headerLine).append("\r\n");
  out.append("\r\n").append(text);
  return out;
}

struct HostPort {
  std::string host;  // lower case, IPv6 brackets removed
  std::string port;  // "" when none was written
};

HostPort splitAuthority(std::string_view authority) {
  HostPort hp;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = host.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') hp.port = std::string(rest.substr(1));
      host = host.substr(1, close - 1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    hp.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  hp.host = toLower(host);
  return hp;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// Same origin: the Origin's host and port, with its scheme's default port, equal the request's
// Host. A Host without a port stands for the default port of the scheme the browser used,
// which a server behind a proxy cannot know, so the Origin's default is taken for it too.
bool sameOrigin(const Url& origin, std::string_view requestHost) {
  if (origin.host.empty()) return false;
  HostPort o = splitAuthority(origin.host);
  HostPort h = splitAuthority(requestHost);
  std::string def = defaultPort(origin.scheme);
  if (o.port.empty()) o.port = def;
  if (h.port.empty()) h.port = def;
  return o.host == h.host && o.port == h.port;
}

}  // namespace

std::optional<WsFrameHeader> parseWsFrameHeader(std::string_view bytes, std::size_t& need) {
  need = 2;
  if (bytes.size() < need) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(bytes[0]);
  auto b1 = static_cast<std::uint8_t>(bytes[1]);
  WsFrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x07);
  h.opcode = static_cast<std::uint8_t>(b0 & 0x0F);
  h.masked = (b1 & 0x80) != 0;
  std::uint8_t len7 = b1 & 0x7F;
  std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  need = 2 + lenBytes + (h.masked ? 4 : 0);
  if (bytes.size() < need) return std::nullopt;
  if (lenBytes == 0) {
    h.length = len7;
  } else {
    for (std::size_t i = 0; i < lenBytes; ++i) h.length = (h.length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
  }
  if (h.masked) {
    for (std::size_t i = 0; i < 4; ++i) h.mask[i] = static_cast<std::uint8_t>(bytes[2 + lenBytes + i]);
  }
  h.size = need;
  return h;
}

std::size_t putWsFrameHeader(char* out, bool fin, WsOpcode opcode, std::uint64_t length) {
  out[0] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>((length >> 8) & 0xFF);
    out[3] = static_cast<char>(length & 0xFF);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xFF);
  return 10;
}

std::string wsFrameHeader(bool fin, WsOpcode opcode, std::uint64_t length) {
  char head[kWsMaxFrameHeader];
  return std::string(head, putWsFrameHeader(head, fin, opcode, length));
}

void wsUnmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ mask[(offset + i) & 3]);
  }
}

std::string wsAcceptKey(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

WsHandshake checkWsHandshake(const Request& r) {
  const Headers& h = r.headers;
  if (r.method != "GET") return {false, refusal(405, "", "bad method")};
  if (toLower(h.get("Upgrade")) != "websocket" || toLower(h.get("Connection")).find("upgrade") == std::string::npos) {
    return {false, refusal(400, "", "not websocket protocol")};
  }
  std::string_view key = h.get("Sec-Websocket-Key");
  if (key.empty()) return {false, refusal(400, "", "mismatch challenge/response")};
  if (h.get("Sec-Websocket-Version") != "13") {
    return {false, refusal(400, "Sec-WebSocket-Version: 13", "missing or bad WebSocket Version")};
  }
  if (auto location = parseUrl("ws://" + r.host + r.target); !location) {
    return {false, refusal(400, "", location.error().text)};
  }
  // The Origin must parse and name this very server (RFC 6454 same origin); anything else
  // is a page of another site driving the browser.
  std::string_view originText = h.get("Origin");
  auto origin = parseRequestUri(originText);
  if (originText.empty() || !origin || !sameOrigin(*origin, r.host)) return {false, refusal(403, "", "")};

  std::vector<std::string_view> protocols;
  if (std::string_view list = trimBlanks(h.get("Sec-Websocket-Protocol")); !list.empty()) {
    for (;;) {
      auto comma = list.find(',');
      protocols.push_back(trimBlanks(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (protocols.size() > 1) return {false, refusal(400, "", "")};

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer.append(wsAcceptKey(key)).append("\r\n");
  if (protocols.size() == 1) answer.append("Sec-WebSocket-Protocol: ").append(protocols[0]).append("\r\n");
  answer.append("\r\n");
  return {true, std::move(answer)};
}

struct WebSocketConn::Waiter {
  explicit Waiter(const tcp::socket::executor_type& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

WebSocketConn::WebSocketConn(tcp::socket& socket, beast::flat_buffer& buffer, const Request& request)
    : socket_(socket),
      buffer_(buffer),
      request_(request),
      pingTimer_(socket.get_executor()) {}

void WebSocketConn::failed() {
  gone_ = true;
  inputEnded_ = true;
  pingTimer_.cancel();
}

asio::awaitable<std::size_t> WebSocketConn::readSocket(asio::mutable_buffer buf, error_code& ec) {
  auto [e, got] = co_await socket_.async_read_some(buf, kUse);
  ec = e;
  if (ec) {
    failed();
    co_return 0;
  }
  traffic();
  co_return got;
}

asio::awaitable<bool> WebSocketConn::fill(std::size_t n, error_code& ec) {
  while (buffer_.size() < n) {
    std::size_t got = co_await readSocket(buffer_.prepare(std::max<std::size_t>(n - buffer_.size(), 4096)), ec);
    if (ec) co_return false;
    buffer_.commit(got);
  }
  co_return true;
}

asio::awaitable<bool> WebSocketConn::readControlPayload(const WsFrameHeader& head, std::string& out, error_code& ec) {
  std::uint64_t left = head.length;
  std::uint64_t offset = 0;
  while (left > 0) {
    if (!co_await fill(1, ec)) co_return false;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
    const char* p = static_cast<const char*>(buffer_.data().data());
    if (out.size() < kMaxControlPayload) {
      std::size_t keep = std::min(n, kMaxControlPayload - out.size());
      std::size_t at = out.size();
      out.append(p, keep);
      wsUnmask(out.data() + at, keep, head.mask, offset);
    }
    buffer_.consume(n);
    left -= n;
    offset += n;
  }
  co_return true;
}

asio::awaitable<std::size_t> WebSocketConn::read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  for (;;) {
    if (inputEnded_) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (buf.size() == 0) co_return 0;
    if (inFrame_ && remaining_ > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
      std::size_t n = 0;
      char* out = static_cast<char*>(buf.data());
      if (buffer_.size() > 0) {
        n = std::min(want, buffer_.size());
        std::memcpy(out, buffer_.data().data(), n);
        buffer_.consume(n);
      } else {
        // Payload goes straight into the caller's buffer: no copy and no frame-sized buffer.
        n = co_await readSocket(asio::buffer(out, want), ec);
        if (ec) co_return 0;
      }
      wsUnmask(out, n, mask_, offset_);
      offset_ += n;
      remaining_ -= n;
      co_return n;
    }
    inFrame_ = false;

    std::size_t need = 2;
    std::optional<WsFrameHeader> head;
    for (;;) {
      if (!co_await fill(need, ec)) co_return 0;
      head = parseWsFrameHeader(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()), need);
      if (head) break;
    }
    buffer_.consume(head->size);

    auto op = static_cast<WsOpcode>(head->opcode);
    bool known = op == WsOpcode::Continuation || op == WsOpcode::Text || op == WsOpcode::Binary ||
                 op == WsOpcode::Close || op == WsOpcode::Ping || op == WsOpcode::Pong;
    // RFC 6455 section 5.1: a client frame must be masked; no extension was agreed, so the
    // reserved bits must be clear; the top bit of a 64-bit length must be 0.
    if (!head->masked || head->rsv != 0 || !known || (head->length >> 63) != 0) {
      inputEnded_ = true;
      std::string status{static_cast<char>(kCloseProtocolError >> 8), static_cast<char>(kCloseProtocolError & 0xFF)};
      error_code wec;
      co_await writeFrame(WsOpcode::Close, status, wec);
      ec = asio::error::eof;
      co_return 0;
    }
    switch (op) {
      case WsOpcode::Continuation:
      case WsOpcode::Text:
      case WsOpcode::Binary:
        inFrame_ = true;
        remaining_ = head->length;
        offset_ = 0;
        mask_ = head->mask;
        continue;  // an empty frame yields nothing; read on
      case WsOpcode::Ping: {
        std::string payload;
        if (!co_await readControlPayload(*head, payload, ec)) co_return 0;
        error_code wec;
        co_await writeFrame(WsOpcode::Pong, payload, wec);
        continue;  // a failed pong shows again on the next read or write
      }
      case WsOpcode::Pong: {
        std::string ignored;
        if (!co_await readControlPayload(*head, ignored, ec)) co_return 0;
        continue;
      }
      case WsOpcode::Close:
        // The input ends here; no close frame goes back.
        inputEnded_ = true;
        ec = asio::error::eof;
        co_return 0;
    }
  }
}

asio::awaitable<void> WebSocketConn::waitGone() {
  std::array<char, 512> sink;
  while (!gone_) {
    buffer_.consume(buffer_.size());
    auto [e, got] = co_await socket_.async_read_some(asio::buffer(sink), kUse);
    (void)got;
    if (e) {
      failed();
    } else {
      traffic();
    }
  }
}

void WebSocketConn::setPingInterval(std::chrono::steady_clock::duration interval) {
  pingInterval_ = interval;
  pingTimer_.cancel();  // keepAlive sets its next wait from the new interval
}

asio::awaitable<void> WebSocketConn::keepAlive() {
  using Clock = std::chrono::steady_clock;
  while (!gone_) {
    bool pinging = pingInterval_ > Clock::duration::zero();
    pingTimer_.expires_at(pinging ? lastTraffic_ + pingInterval_ : Clock::time_point::max());
    // Ends at the deadline, or early when the interval changes or the connection goes.
    auto [ec] = co_await pingTimer_.async_wait(kUse);
    if (ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (gone_ || pingInterval_ <= Clock::duration::zero()) continue;
    // Traffic since the timer was set moves the deadline instead.
    if (Clock::now() - lastTraffic_ < pingInterval_) continue;
    error_code wec;
    co_await writeFrame(WsOpcode::Ping, {}, wec);  // a failure marks the connection gone
  }
}

asio::awaitable<bool> WebSocketConn::lockWrites() {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  Waiter w(socket_.get_executor());
  waiters_.push_back(&w);
  co_await w.timer.async_wait(kUse);  // ends when unlockWrites hands the guard over, or on cancel
  if (w.granted) co_return true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  co_return false;
}

void WebSocketConn::unlockWrites() {
  if (waiters_.empty()) {
    writing_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

asio::awaitable<void> WebSocketConn::writeFrame(WsOpcode opcode, std::string_view payload, error_code& ec) {
  ec = {};
  if (!co_await lockWrites()) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  WriteUnlock unlock{this};
  char head[kWsMaxFrameHeader];
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head, putWsFrameHeader(head, true, opcode, payload.size())),
                                         asio::buffer(payload.data(), payload.size())};
  if (!sendAll(bufs, ec)) co_await sendWaiting(bufs, ec);
}

template <std::size_t N>
bool WebSocketConn::sendAll(std::array<asio::const_buffer, N>& bufs, error_code& ec) {
  if (!sendNow(socket_.native_handle(), bufs, ec)) {
    if (ec) failed();
    return false;
  }
  traffic();
  return true;
}

template <std::size_t N>
asio::awaitable<void> WebSocketConn::sendWaiting(std::array<asio::const_buffer, N>& bufs, error_code& ec) {
  if (ec) co_return;
  ec = co_await sendRest(socket_, bufs);
  if (ec) {
    failed();
    co_return;
  }
  traffic();
}

asio::awaitable<void> WebSocketConn::writeText(std::string_view data, error_code& ec) {
  co_await writeFrame(WsOpcode::Text, data, ec);
}

asio::awaitable<void> WebSocketConn::writeTextFrames(std::string_view text, std::size_t maxFrame, error_code& ec) {
  ec = {};
  if (text.empty()) co_return;
  // Taken here when free: the common case skips a coroutine of its own.
  bool locked = !writing_;
  if (locked) writing_ = true;
  else locked = co_await lockWrites();
  if (!locked) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  WriteUnlock unlock{this};
  // A short text (an echo, a prompt) goes out as one piece with its head, which the kernel
  // takes through send(2) instead of a gather write.
  if (text.size() <= std::min(maxFrame, kOnePieceText)) {
    std::array<char, kWsMaxFrameHeader + kOnePieceText> frame;
    std::size_t h = putWsFrameHeader(frame.data(), true, WsOpcode::Text, text.size());
    std::memcpy(frame.data() + h, text.data(), text.size());
    std::array<asio::const_buffer, 1> bufs{asio::buffer(frame.data(), h + text.size())};
    if (!sendAll(bufs, ec)) co_await sendWaiting(bufs, ec);
    co_return;
  }
  // Frames go out in batches of one gather write each (a head and a payload per frame).
  constexpr std::size_t kBatch = 32;
  std::array<std::array<char, kWsMaxFrameHeader>, kBatch> heads;
  std::array<asio::const_buffer, 2 * kBatch> bufs;
  while (!text.empty()) {
    std::size_t count = 0;
    for (; count < kBatch && !text.empty(); ++count) {
      std::size_t n = std::min(maxFrame, text.size());
      // Back off to the start of the character that the cut would split (at most three
      // continuation bytes).
      std::size_t cut = n;
      while (cut < text.size() && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > 0) n = cut;
      std::size_t h = putWsFrameHeader(heads[count].data(), true, WsOpcode::Text, n);
      bufs[2 * count] = asio::buffer(heads[count].data(), h);
      bufs[2 * count + 1] = asio::buffer(text.data(), n);
      text.remove_prefix(n);
    }
    for (std::size_t i = 2 * count; i < bufs.size(); ++i) bufs[i] = {};  // a short last batch
    if (!sendAll(bufs, ec)) co_await sendWaiting(bufs, ec);
    if (ec) co_return;
  }
}

void WebSocketConn::close() {
  gone_ = true;
  inputEnded_ = true;
  pingTimer_.cancel();
  error_code ec;
  // Errors ignored: the socket may already be shut or closed.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

namespace {

class WebSocketServer final : public Handler {
 public:
  explicit WebSocketServer(WebSocketHandler handler) : handler_(std::move(handler)) {}

  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override {
    WsHandshake hs = checkWsHandshake(r);
    // Answers go on the raw connection: the 101 head must carry exactly its own headers, and
    // a refusal has no length header because the connection ends after it.
    HijackedConn raw = w.hijack();
    auto [ec, n] = co_await asio::async_write(*raw.socket, asio::buffer(hs.answer), kUse);
    (void)n;
    if (ec || !hs.accepted) co_return;  // the server closes the hijacked socket
    WebSocketConn conn(*raw.socket, *raw.buffer, r);
    auto serve = [&]() -> asio::awaitable<void> {
      co_await handler_(conn);
      conn.close();  // ends keepAlive too
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (serve() && conn.keepAlive());
  }

 private:
  WebSocketHandler handler_;
};

}  // namespace

HandlerPtr websocketServer(WebSocketHandler handler) { return std::make_shared<WebSocketServer>(std::move(handler)); }

}  // namespace kestrane::net
