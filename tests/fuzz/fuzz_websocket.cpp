// The WebSocket frame reader against a plain second reading of the same client frames: the
// data payloads it yields, and the pongs and the protocol-error close it writes back, must
// be exactly those the frames call for, however the bytes arrive and whatever the size of
// the reads. The frame head parser and writer round trip too.
//
// Input: a piece selector byte, a read size byte, then the frames as a client sends them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz_support.hpp"
#include "net/websocket.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;

namespace {

struct Expected {
  std::string data;     // payload bytes of data frames, unmasked
  std::string written;  // pong frames and the close frame sent back
};

// RFC 6455 section 5.2, read plainly: what a server that accepts no extensions yields for
// the client frames in `in`.
Expected expectedReading(std::string_view in) {
  Expected e;
  std::size_t at = 0;
  for (;;) {
    if (in.size() - at < 2) return e;
    auto b0 = static_cast<std::uint8_t>(in[at]);
    auto b1 = static_cast<std::uint8_t>(in[at + 1]);
    unsigned opcode = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t head = 2;
    if (length >= 126) {
      std::size_t bytes = length == 126 ? 2 : 8;
      if (in.size() - at < 2 + bytes) return e;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(in[at + 2 + i]);
      head += bytes;
    }
    if (masked) head += 4;
    if (in.size() - at < head) return e;
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
      for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(in[at + head - 4 + i]);
    }
    bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    if (!masked || (b0 & 0x70) != 0 || !known || (length >> 63) != 0) {
      e.written += std::string("\x88\x02\x03\xEA", 4);
      return e;
    }
    at += head;
    std::size_t have = in.size() - at;
    bool whole = length <= have;
    std::string payload(in.substr(at, whole ? static_cast<std::size_t>(length) : have));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    if (opcode <= 2) {
      e.data += payload;
    } else if (opcode == 8) {
      return e;
    } else if (opcode == 9 && whole) {
      std::string echo = payload.substr(0, 125);
      e.written += static_cast<char>(0x8A);
      e.written += static_cast<char>(echo.size());
      e.written += echo;
    }
    if (!whole) return e;
    at += static_cast<std::size_t>(length);
  }
}

asio::awaitable<void> readAllFrames(net::WebSocketConn& conn, net::tcp::socket& socket, std::size_t readSize,
                                    std::string& data) {
  std::vector<char> buf(readSize);
  for (;;) {
    net::error_code ec;
    std::size_t n = co_await conn.read(asio::buffer(buf), ec);
    data.append(buf.data(), n);
    if (ec) break;
    fuzz::check(n > 0, "a read returned nothing without an error");
  }
  net::error_code ignored;
  socket.close(ignored);
}

void checkHeadParser(std::string_view in) {
  std::size_t need = 0;
  auto head = net::parseWsFrameHeader(in, need);
  fuzz::check(need >= 2 && need <= 14, "a frame head needs 2 to 14 bytes");
  fuzz::check(head.has_value() == (in.size() >= need), "a head was reported whole without its bytes, or not at all");
  if (!head) return;
  fuzz::check(head->size == need, "the head's size is not what it needed");
  // Written back with the same fields and the shortest length form, it reads the same.
  auto op = static_cast<net::WsOpcode>(head->opcode);
  std::string again = net::wsFrameHeader(head->fin, op, head->length);
  std::size_t need2 = 0;
  auto back = net::parseWsFrameHeader(again, need2);
  fuzz::check(back && back->fin == head->fin && back->opcode == head->opcode && back->length == head->length &&
                  !back->masked && back->rsv == 0,
              "a written frame head does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in = fuzz::text(data + 2, size - 2);
  checkHeadParser(in);

  asio::io_context io(1);
  fuzz::StreamPair pair;
  net::tcp::socket socket(io);
  socket.assign(net::tcp::v4(), pair.takeNear());
  boost::beast::flat_buffer buffer;
  net::Request request;
  net::WebSocketConn conn(socket, buffer, request);
  std::string got;
  asio::co_spawn(io, readAllFrames(conn, socket, static_cast<std::size_t>(data[1]) + 1, got), asio::detached);
  fuzz::FarEnd far(io, pair.far);
  far.play(in, fuzz::pieceSize(data[0], in.size()));

  Expected want = expectedReading(in);
  fuzz::check(got == want.data, "the reader yielded other payload bytes than the frames hold");
  fuzz::check(far.out == want.written, "the reader wrote other frames back than the frames call for");
  return 0;
}
