// WebSocket frame heads, the accept key, the handshake decisions, and frame reading and
// keep-alive pings over a loopback socket pair.

#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace kestrane::net {
namespace {

// handshake() below sends this same key, so this accept value returns in the 101 answer that
// HandshakeAccepts expects.
TEST(WebSocket, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Lengths up to 125 sit in the second byte itself; 126 there announces two more length bytes and
// 127 eight, high byte first. The cases stand on both sides of each switch. Strings that contain a
// NUL give their size, or they would end at it.
TEST(WebSocket, FrameHeaderEncodingUsesTheShortestLengthForm) {
  struct Case {
    std::uint64_t length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(wsFrameHeader(true, WsOpcode::Text, c.length), c.want);
  }
  // Without the final flag the top bit stays clear, so a binary frame starts with 02 instead of
  // 82.
  EXPECT_EQ(wsFrameHeader(false, WsOpcode::Binary, 1), "\x02\x01");
}

TEST(WebSocket, FrameHeaderParsing) {
  struct Case {
    std::string name;
    std::string bytes;
    bool complete;
    // The head's size as far as the bytes so far tell it. One byte only shows that two are needed;
    // after 82 FE it is 2 + 2 length bytes + 4 mask bytes = 8, even if the length itself is still
    // cut.
    std::size_t need;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"one byte", "\x81", false, 2, 0},
      {"masked short, mask missing", std::string("\x81\x85\x01\x02", 4), false, 6, 0},
      {"masked short", std::string("\x81\x85\x01\x02\x03\x04", 6), true, 6, 5},
      {"16-bit length, cut", std::string("\x82\xFE\x01", 3), false, 8, 0},
      {"16-bit length", std::string("\x82\xFE\x01\x00\xA\xB\xC\xD", 8), true, 8, 256},
      {"64-bit length", std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00\xA\xB\xC\xD", 14), true, 14,
       std::uint64_t{1} << 32},
      {"unmasked", std::string("\x81\x03", 2), true, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t need = 0;
    auto h = parseWsFrameHeader(c.bytes, need);
    EXPECT_EQ(need, c.need);
    ASSERT_EQ(h.has_value(), c.complete);
    // An incomplete head has no fields to compare; need was already checked above.
    if (!h) continue;
    EXPECT_EQ(h->length, c.length);
    EXPECT_EQ(h->size, c.need);
  }
  std::size_t need = 0;
  // 0x71 is 0111 0001 in binary: final flag clear, all three reserved bits set, opcode 1. The
  // parser reports reserved bits instead of failing on them. 0x80 then means masked with length 0,
  // so the four mask bytes end the head.
  auto h = parseWsFrameHeader(std::string("\x71\x80\xA\xB\xC\xD", 6), need);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->fin);
  EXPECT_EQ(h->rsv, 7);
  EXPECT_EQ(h->opcode, 1);
  EXPECT_TRUE(h->masked);
  EXPECT_EQ(h->mask, (std::array<std::uint8_t, 4>{0xA, 0xB, 0xC, 0xD}));
}

TEST(WebSocket, UnmaskContinuesAtTheOffset) {
  std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  std::string whole = "abcdefghij";
  std::string masked = whole;
  // Masking is an XOR, so the same call masks plain text and a second pass restores it.
  wsUnmask(masked.data(), masked.size(), mask, 0);
  // Unmasked in two pieces that split the mask cycle.
  wsUnmask(masked.data(), 3, mask, 0);
  // The offset is the position in the payload and picks the mask byte: after three bytes, 'd' goes
  // with mask[3] and 'e' starts again at mask[0]. With offset 0 here the rest would come out
  // garbled.
  wsUnmask(masked.data() + 3, masked.size() - 3, mask, 3);
  EXPECT_EQ(masked, whole);
}

// A request that passes every check; the cases below each change a copy. The url is parsed from
// the target here once, so a case that changed the target would have to parse it again.
Request handshake() {
  Request r;
  r.method = "GET";
  r.target = "/ws/exec?id=abc";
  r.url = parseRequestUri(r.target).value();
  r.host = "127.0.0.1:9000";
  r.headers.add("Upgrade", "websocket");
  r.headers.add("Connection", "keep-alive, Upgrade");
  r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.add("Sec-WebSocket-Version", "13");
  r.headers.add("Origin", "http://127.0.0.1:9000");
  return r;
}

TEST(WebSocket, HandshakeChecksInOrder) {
  const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;
  };
  // Several rows break two things at once to fix the order of the checks: the empty key also lacks
  // a version, and version 8 also lacks an Origin, yet the answer names the earlier failure. The
  // bad host row takes its text from parseUrl, so it checks that the parser's error is passed on,
  // whatever its wording.
  const std::vector<Case> cases = {
      // The method is checked before everything else, even a missing Upgrade.
      {"POST", [](Request& r) { r.method = "POST"; r.headers.del("Upgrade"); },
       "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"no upgrade", [](Request& r) { r.headers.del("Upgrade"); }, "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"connection lacks upgrade", [](Request& r) { r.headers.set("Connection", "keep-alive"); },
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"empty key", [](Request& r) { r.headers.set("Sec-WebSocket-Key", ""); r.headers.del("Sec-WebSocket-Version"); },
       "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"version 8", [](Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); r.headers.del("Origin"); },
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version"},
      {"bad host", [](Request& r) { r.host = "a b"; },
       "HTTP/1.1 400 Bad Request\r\n\r\n" + parseUrl("ws://a b/ws/exec?id=abc").error().text},
      {"no origin", [](Request& r) { r.headers.del("Origin"); }, kForbidden},
      {"unparsable origin", [](Request& r) { r.headers.set("Origin", "null"); }, kForbidden},
      {"other host", [](Request& r) { r.headers.set("Origin", "http://evil.example:9000"); }, kForbidden},
      {"other port", [](Request& r) { r.headers.set("Origin", "http://127.0.0.1:9001"); }, kForbidden},
      {"default port differs", [](Request& r) { r.headers.set("Origin", "http://127.0.0.1"); }, kForbidden},
      {"path only", [](Request& r) { r.headers.set("Origin", "/ws/exec"); }, kForbidden},
      {"two subprotocols", [](Request& r) { r.headers.add("Sec-WebSocket-Protocol", "a, b"); },
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, so that changes don't add up.
    Request r = handshake();
    c.change(r);
    WsHandshake hs = checkWsHandshake(r);
    EXPECT_FALSE(hs.accepted);
    EXPECT_EQ(hs.answer, c.want);
  }
}

TEST(WebSocket, HandshakeAccepts) {
  // Stops before the blank line that ends the head, so that a row can add a subprotocol line; each
  // row supplies the closing line break itself.
  const std::string k101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", [](Request&) {}, k101 + "\r\n"},
      {"header case and values folded",
       [](Request& r) {
         r.headers.set("Upgrade", "WebSocket");
         r.headers.set("Connection", "UPGRADE");
         r.headers.set("Origin", "HTTP://127.0.0.1:9000");
         r.host = "127.0.0.1:9000";
       },
       k101 + "\r\n"},
      {"one subprotocol, trimmed", [](Request& r) { r.headers.add("Sec-WebSocket-Protocol", "  tty "); },
       k101 + "Sec-WebSocket-Protocol: tty\r\n\r\n"},
      {"default port of the origin", [](Request& r) { r.host = "Example.com:80"; r.headers.set("Origin", "http://example.COM"); },
       k101 + "\r\n"},
      {"https default port", [](Request& r) { r.host = "example.com:443"; r.headers.set("Origin", "https://example.com"); },
       k101 + "\r\n"},
      // A Host without a port is the default port of whatever scheme the browser used.
      {"host without port behind a proxy", [](Request& r) { r.host = "example.com"; r.headers.set("Origin", "https://example.com"); },
       k101 + "\r\n"},
      {"IPv6", [](Request& r) { r.host = "[::1]:9000"; r.headers.set("Origin", "http://[::1]:9000"); }, k101 + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = handshake();
    c.change(r);
    WsHandshake hs = checkWsHandshake(r);
    EXPECT_TRUE(hs.accepted);
    EXPECT_EQ(hs.answer, c.want);
  }
}

// A server-side WebSocketConn over one end of a loopback pair; the test writes raw frames to
// the other end.
class WsConnTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. The listening socket's queue completes the
  // connection, so the blocking connect can come before accept on the same thread.
  WsConnTest() : server(ioc), client(ioc) {
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acc.local_endpoint());
    acc.accept(server);
    request.target = "/ws/exec?id=x";
    request.url = parseRequestUri(request.target).value();
  }

  // Builds a frame as a client sends it. The first byte is given raw, so a test can choose any mix
  // of final flag and opcode, including sequences a real client would not send.
  static std::string masked(std::uint8_t first, std::string_view payload) {
    std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    std::string f;
    f.push_back(static_cast<char>(first));
    // Borrows the length bytes from the server's encoder by dropping its first byte, then sets the
    // mask bit in what is left: 300 bytes give 7E 01 2C, which becomes FE 01 2C.
    std::string len = wsFrameHeader(true, WsOpcode::Text, payload.size()).substr(1);
    len[0] = static_cast<char>(static_cast<std::uint8_t>(len[0]) | 0x80);
    f += len;
    f.append(reinterpret_cast<const char*>(mask.data()), 4);
    std::string p(payload);
    wsUnmask(p.data(), p.size(), mask, 0);
    return f + p;
  }

  // Reads the connection to its end; what it yielded, and whether the TCP side was gone.
  std::pair<std::string, bool> readAll(std::size_t piece) {
    WebSocketConn conn(server, buffer, request);
    // The lambda captures locals by reference, which holds because run() below returns only after
    // the coroutine has ended.
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::pair<std::string, bool>> {
          std::string got;
          std::vector<char> buf(piece);
          for (;;) {
            error_code ec;
            std::size_t n = co_await conn.read(asio::buffer(buf.data(), buf.size()), ec);
            // A close frame, a protocol error and the end of TCP all arrive here as an error;
            // gone() then tells the lost connection from the others.
            if (ec) break;
            got.append(buf.data(), n);
          }
          co_return std::make_pair(got, conn.gone());
        },
        asio::use_future);
    ioc.run();
    // run() leaves the context stopped once it is out of work, and a later run() would return at
    // once without this.
    ioc.restart();
    // The future is ready by now, so this doesn't wait, but it rethrows what the coroutine threw.
    return fut.get();
  }

  std::string clientReceived() {
    // Non-blocking, so the loop ends when nothing more is waiting instead of hanging. Call this
    // only after ioc.run() has returned, when the server has written all it is going to write.
    client.non_blocking(true);
    std::string out;
    std::array<char, 4096> buf;
    error_code ec;
    for (;;) {
      std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf.data(), n);
    }
    return out;
  }

  // Declared before the sockets, which are built from it and must be destroyed before it.
  asio::io_context ioc;
  tcp::socket server;
  tcp::socket client;
  beast::flat_buffer buffer;
  Request request;
};

TEST_F(WsConnTest, StreamsDataFramesAndAnswersPings) {
  // Over 65535 bytes, so the frame needs the 64-bit length form, and far more than one read of
  // 1000 bytes takes. The repeating alphabet would show a lost or shifted piece.
  std::string big(70000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Bytes read past the handshake head sit in the buffer and are the first frame's start.
  std::string first = masked(0x01, "hello ");
  // Three bytes are the first two of the head and one mask byte, so the head itself is split
  // between the buffer and the socket.
  buffer.commit(asio::buffer_copy(buffer.prepare(3), asio::buffer(first.data(), 3)));
  // Data payloads join into one stream whatever their opcode or final flag. The ping and pong in
  // between add nothing to it, the empty continuation must not pass for the end of input, and
  // "after" follows the close frame (03 E8 is 1000), so it is never delivered.
  std::string wire = first.substr(3) + masked(0x02, "bin ") + masked(0x89, "ping!") + masked(0x00, "") +
                     masked(0x80, big) + masked(0x8A, "pong") + masked(0x88, "\x03\xE8") + masked(0x01, "after");
  // Blocks until the kernel has taken all the bytes, and nothing reads them yet, so the whole
  // input has to fit in the socket buffers.
  asio::write(client, asio::buffer(wire));
  auto [got, gone] = readAll(1000);
  EXPECT_EQ(got, "hello bin " + big);
  EXPECT_FALSE(gone);  // a close frame ends the input, not the connection
  // The pong echoes the ping; nothing answers the close.
  EXPECT_EQ(clientReceived(), "\x8A\x05ping!");
}

// Text longer than one batch of frames, in characters of every length, with the frame size
// falling inside characters: every frame is a final text frame within the size, cut only
// where a character starts, and together they give the text back.
TEST_F(WsConnTest, TextFramesAreCutAtCharacterStarts) {
  std::string text;
  // Five rounds add 10 + 4 * 2 = 18 bytes, with characters of one to four bytes, so the frame
  // limits fall at varying places inside characters.
  for (int i = 0; text.size() < 60000; ++i) text += i % 5 == 0 ? "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" : "ab";
  struct Case {
    std::size_t maxFrame;
    std::string_view text;
  };
  // A view may itself end inside a character: 256 is 14 * 18 + 4, which stops after E2. The bytes
  // must still come out exactly as given.
  std::string_view view(text);
  // Short texts too (a keystroke's echo, a prompt), which go out whole in one piece.
  const Case cases[] = {{4096, text},           {7, view.substr(0, 3000)}, {4096, ""},
                        {4096, view.substr(0, 1)}, {4096, view.substr(0, 256)}, {100, view.substr(0, 256)},
                        {4096, view.substr(0, 257)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxFrame);
    SCOPED_TRACE(c.text.size());
    WebSocketConn conn(server, buffer, request);
    error_code ec;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await conn.writeTextFrames(c.text, c.maxFrame, ec); },
                   asio::detached);
    // The client reads only after this returns, so each text must fit in the socket buffers or the
    // write would never finish.
    ioc.run();
    ioc.restart();
    ASSERT_FALSE(ec);
    std::string wire = clientReceived();
    std::string got;
    std::size_t frames = 0;
    // An empty text sends no frame at all, so the loop body is skipped and frames stays 0.
    for (std::string_view rest = wire; !rest.empty(); ++frames) {
      std::size_t need = 0;
      auto head = parseWsFrameHeader(rest, need);
      ASSERT_TRUE(head);
      // Keeps the substr and remove_prefix below inside the received bytes.
      ASSERT_LE(head->size + head->length, rest.size());
      EXPECT_TRUE(head->fin);
      EXPECT_EQ(head->opcode, 0x1);
      EXPECT_FALSE(head->masked);
      EXPECT_LE(head->length, c.maxFrame);
      std::string_view payload = rest.substr(head->size, head->length);
      // An empty frame would carry nothing, and front() below needs at least one byte.
      ASSERT_FALSE(payload.empty());
      // Every frame starts a character, so none ends inside one.
      EXPECT_NE(static_cast<std::uint8_t>(payload.front()) & 0xC0, 0x80);
      got += payload;
      rest.remove_prefix(head->size + head->length);
    }
    EXPECT_EQ(got, c.text);
    // Cuts move back at most three bytes from the frame size.
    EXPECT_LE(frames, (c.text.size() + c.maxFrame - 4) / (c.maxFrame - 3));
  }
}

// Clients must mask their frames. What came before the bad frame is still delivered, what follows
// is not, and the close frame carries 03 EA, which is 1002, protocol error. The TCP side is still
// there, so gone stays false.
TEST_F(WsConnTest, UnmaskedFrameDrawsClose1002) {
  std::string wire = masked(0x01, "ok") + std::string("\x81\x02hi", 4) + masked(0x01, "later");
  asio::write(client, asio::buffer(wire));
  auto [got, gone] = readAll(64);
  EXPECT_EQ(got, "ok");
  EXPECT_FALSE(gone);
  EXPECT_EQ(clientReceived(), std::string("\x88\x02\x03\xEA", 4));
}

TEST_F(WsConnTest, LongPingIsEchoedCutTo125Bytes) {
  std::string payload(300, 'p');
  // Marks the front, so the comparison shows that the first 125 bytes are echoed and not some
  // other stretch.
  payload[0] = 'P';
  std::string wire = masked(0x89, payload) + masked(0x01, "x") + masked(0x88, "");
  asio::write(client, asio::buffer(wire));
  auto [got, gone] = readAll(64);
  // The 175 bytes that are not echoed must still be read off the wire, or the next frame's head
  // would be looked for inside the ping.
  EXPECT_EQ(got, "x");
  EXPECT_EQ(clientReceived(), "\x8A\x7D" + payload.substr(0, 125));
}

TEST_F(WsConnTest, TcpEndInsideAFrameEndsTheInputAsGone) {
  std::string frame = masked(0x01, "abcdef");
  // The head is whole and promises six bytes, but only four follow. Payload is handed on as it
  // arrives, so "abcd" comes out before the end is noticed.
  asio::write(client, asio::buffer(frame.data(), frame.size() - 2));
  client.shutdown(tcp::socket::shutdown_send);
  auto [got, gone] = readAll(64);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(gone);
}

// The client's side of a keep-alive run: blocking reads of whole frames with a deadline.
struct FrameReader {
  tcp::socket& s;
  // Bytes received beyond the frame last returned; they stay here for the next call.
  std::string buf;

  // The next frame's first byte and payload; opcode 0 when none came in time.
  std::pair<int, std::string> next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t need = 0;
      // Looks at the buffer before the deadline, so a frame already received is returned even when
      // the time is up.
      if (auto h = parseWsFrameHeader(buf, need); h && buf.size() >= h->size + h->length) {
        std::pair<int, std::string> out{static_cast<std::uint8_t>(buf[0]), buf.substr(h->size, h->length)};
        buf.erase(0, h->size + h->length);
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {0, ""};
      s.non_blocking(true);
      std::array<char, 4096> chunk;
      error_code ec;
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // A closed or failed connection gives the same answer as a timeout, only sooner.
      if (ec) return {0, ""};
      buf.append(chunk.data(), n);
    }
  }
};

// Traffic either way holds the ping back; after the interval of silence one empty ping goes
// out, the pong that answers it is taken silently, and keepAlive ends with the connection.
TEST_F(WsConnTest, PingsOnlyAfterTheIdleInterval) {
  using namespace std::chrono_literals;
  // Shorter than the 500 ms of traffic in each direction, so a ping that ignored traffic would
  // land among the data, and far longer than the 20 ms between pieces.
  constexpr auto kInterval = 300ms;
  constexpr int kPieces = 25;  // 25 pieces 20 ms apart: 500 ms of traffic each way
  WebSocketConn conn(server, buffer, request);
  conn.setPingInterval(kInterval);
  std::string got;
  bool keepAliveEnded = false;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<char> buf(64);
        bool answering = false;
        for (;;) {
          error_code ec;
          std::size_t n = co_await conn.read(asio::buffer(buf.data(), buf.size()), ec);
          if (ec) break;
          got.append(buf.data(), n);
          // The answering flag lets the reply run start only once; later data, such as the final
          // "end", is just collected.
          if (answering || got.size() < kPieces) continue;
          // The browser's side went quiet: now the server talks, 20 ms apart.
          answering = true;
          asio::steady_timer t(ioc);
          for (int i = 0; i < kPieces; ++i) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
            co_await conn.writeText("b", ec);
          }
        }
        // Ends keepAlive as well. Without it the context would keep work, run() would not return
        // and the join below would hang.
        conn.close();
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await conn.keepAlive();
        keepAliveEnded = true;
      },
      asio::detached);
  // From here until the join, conn, got and keepAliveEnded belong to this thread; the test's own
  // thread touches only the client socket.
  std::thread io([&] { ioc.run(); });

  FrameReader frames{client, {}};
  for (int i = 0; i < kPieces; ++i) {
    asio::write(client, asio::buffer(masked(0x81, "a")));
    std::this_thread::sleep_for(20ms);
  }
  std::vector<int> seen;
  for (int i = 0; i < kPieces; ++i) {
    auto [op, payload] = frames.next(5s);
    seen.push_back(op);
    // Stops at the first frame that is not text, so an early ping or a timeout leaves a list that
    // fails the comparison below.
    if (op != 0x81) break;
  }
  auto quietFrom = std::chrono::steady_clock::now();
  EXPECT_EQ(seen, std::vector<int>(kPieces, 0x81)) << "a ping came while data flowed";
  auto [op, payload] = frames.next(5s);
  auto quiet = std::chrono::steady_clock::now() - quietFrom;
  EXPECT_EQ(op, 0x89);
  EXPECT_EQ(payload, "");
  // The clock starts when the client has read the last piece, a little after the server sent it,
  // so the measured silence can be somewhat shorter than the interval.
  EXPECT_GE(quiet, kInterval - 50ms);
  // The pong must leave no trace in got, "end" shows that reading goes on after it, and the close
  // frame ends the read loop so that both coroutines finish.
  asio::write(client, asio::buffer(masked(0x8A, "") + masked(0x81, "end") + masked(0x88, "")));
  io.join();

  EXPECT_EQ(got, std::string(kPieces, 'a') + "end");
  EXPECT_TRUE(keepAliveEnded);
}

}  // namespace
}  // namespace kestrane::net
