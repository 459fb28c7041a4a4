#pragma once
// A WebSocket server endpoint (RFC 6455, version 13): handshake checks, frame reading with
// ping/pong and close handling, serialised text frame writes, and keep-alive pings.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "net/http.hpp"

namespace kestrane::net {

// Idle time after which a connection sends a ping. Browsers answer pings without the page
// seeing them, and the traffic keeps proxies that cut idle connections (often after 60 s)
// from cutting a quiet terminal.
inline constexpr std::chrono::seconds kWsPingInterval{25};

// Opcodes of RFC 6455 section 5.2.
enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One frame head as it stands on the wire.
struct WsFrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // bytes the head takes, 2 to 14
};

// Parses a frame head from the front of `bytes`. Returns the head, or nullopt when more bytes
// are needed (`need` then says how many in all).
std::optional<WsFrameHeader> parseWsFrameHeader(std::string_view bytes, std::size_t& need);

// The head of an unmasked frame with the shortest length form (RFC 6455 section 5.2).
std::string wsFrameHeader(bool fin, WsOpcode opcode, std::uint64_t length);
// The same head written to out, which has room for kWsMaxFrameHeader bytes; returns its size.
inline constexpr std::size_t kWsMaxFrameHeader = 10;
std::size_t putWsFrameHeader(char* out, bool fin, WsOpcode opcode, std::uint64_t length);

// XORs data with the mask, `offset` bytes into the payload.
void wsUnmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455 section 4.2.2).
std::string wsAcceptKey(std::string_view key);

// Decides a handshake. On a refusal, `answer` is the raw refusal to write and `accepted` is
// false; otherwise `answer` is the 101 head.
struct WsHandshake {
  bool accepted = false;
  std::string answer;
};
WsHandshake checkWsHandshake(const Request& r);

// One accepted WebSocket. All of its operations must run on the executor of its socket (the
// server gives each connection a strand): one reader at a time, any number of writers, whose
// frames never interleave.
class WebSocketConn {
 public:
  WebSocketConn(tcp::socket& socket, beast::flat_buffer& buffer, const Request& request);
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The handshake request; its query is r.url.rawQuery.
  const Request& request() const { return request_; }
  std::string_view rawQuery() const { return request_.url.rawQuery; }

  // Reads payload bytes of data frames (text, binary, continuation, in arrival order), at
  // least one byte. At the end of the input it returns 0 with ec set: asio::error::eof after
  // a close frame or a protocol fault (an unmasked frame, answered with close 1002), the
  // socket's error when the TCP connection ended or failed (then gone() is true).
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec);

  // Sends the bytes as one final unmasked text frame.
  asio::awaitable<void> writeText(std::string_view data, error_code& ec);
  // Sends well-formed UTF-8 text as final text frames of at most maxFrame bytes each, every
  // one cut where a character starts (so each frame is valid text on its own), with as few
  // system calls as the socket allows. Empty text sends nothing.
  asio::awaitable<void> writeTextFrames(std::string_view text, std::size_t maxFrame, error_code& ec);

  // True once the TCP connection has ended, failed or been closed here.
  bool gone() const { return gone_; }
  // Completes once the TCP connection is gone; bytes still arriving are discarded.
  asio::awaitable<void> waitGone();

  // Closes the TCP connection at once, without a closing handshake; operations in flight end.
  void close();

  // Idle time before a ping, kWsPingInterval unless set; zero sends none. Takes effect at
  // once, also while keepAlive runs.
  void setPingInterval(std::chrono::steady_clock::duration interval);
  // Sends an empty ping whenever nothing has passed in either direction for the ping
  // interval; the browser's pong is read and ignored like any other. Returns once the
  // connection is gone or closed, or when the coroutine is cancelled.
  asio::awaitable<void> keepAlive();

 private:
  asio::awaitable<void> writeFrame(WsOpcode opcode, std::string_view payload, error_code& ec);
  // A write to the browser: sendAll sends what the socket takes at once, without the
  // reactor, and says whether it all went (ec set when the connection failed); sendWaiting
  // sends the rest as room comes. A write so takes no trip through the scheduler: bulk
  // output passed 40-50% faster (exec_bench, 2 runs: 1244 to 1857 and 1316 to 1826 MiB/s of
  // ASCII), and a keystroke's echo about as fast or a little faster (37.6 to 37.5 µs a
  // round trip at p50 over 5 runs, 37.8 to 34.3 in one; 144 to 140 against a real daemon).
  template <std::size_t N>
  bool sendAll(std::array<asio::const_buffer, N>& bufs, error_code& ec);
  template <std::size_t N>
  asio::awaitable<void> sendWaiting(std::array<asio::const_buffer, N>& bufs, error_code& ec);
  // One read from the socket; an error marks the connection gone.
  asio::awaitable<std::size_t> readSocket(asio::mutable_buffer buf, error_code& ec);
  // Ensures the buffer holds at least n bytes.
  asio::awaitable<bool> fill(std::size_t n, error_code& ec);
  // Reads the rest of a control frame's payload, keeping at most its first 125 bytes.
  asio::awaitable<bool> readControlPayload(const WsFrameHeader& head, std::string& out, error_code& ec);
  // False when the wait was cancelled before the guard was handed over.
  asio::awaitable<bool> lockWrites();
  void unlockWrites();
  // Lets the next writer go when a write that holds the lock ends, however it ends.
  struct WriteUnlock {
    WebSocketConn* c;
    ~WriteUnlock() { c->unlockWrites(); }
  };
  // The TCP connection ended or failed: no more input, and nothing more to wait for.
  void failed();
  // Bytes went one way or the other: the idle time starts again.
  void traffic() { lastTraffic_ = std::chrono::steady_clock::now(); }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const Request& request_;

  // Reading state: the data frame whose payload is being read.
  bool inputEnded_ = false;
  bool gone_ = false;
  bool inFrame_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;
  std::array<std::uint8_t, 4> mask_{};

  // Keep-alive: the last time bytes were read or a frame was written.
  std::chrono::steady_clock::duration pingInterval_ = kWsPingInterval;
  std::chrono::steady_clock::time_point lastTraffic_ = std::chrono::steady_clock::now();
  asio::steady_timer pingTimer_;

  // Write guard: one frame on the wire at a time, waiters served in order.
  struct Waiter;
  bool writing_ = false;
  std::deque<Waiter*> waiters_;
};

using WebSocketHandler = std::function<asio::awaitable<void>(WebSocketConn&)>;

// An HTTP handler that performs the handshake (with the Origin check) and then runs
// `handler` on the connection, with keepAlive beside it; the connection is closed when the
// handler returns.
HandlerPtr websocketServer(WebSocketHandler handler);

}  // namespace kestrane::net
