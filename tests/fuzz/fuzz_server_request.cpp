// The server's reading of requests: heads, body framing (length, chunked, trailers),
// pipelining and the error answers, over a local stream, through the guard, the token
// wrapper and a route table shaped like the system's (a WebSocket route included). The
// same bytes arriving whole and in small pieces must be answered byte for byte the same
// (but for the Date line and the random token lines); a body read to its end must have the
// length its head announced.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz_guard.hpp"
#include "net/http.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;

namespace {

// Answers with everything the server made of the request; a path starting "/n" leaves the
// body unread, for the server to discard.
class Echo final : public net::Handler {
 public:
  asio::awaitable<void> serveHTTP(net::ResponseWriter& w, net::Request& r) override {
    std::string out = r.method + " " + r.target + " path=" + r.url.path + " query=" + r.url.rawQuery +
                      " v" + std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor) + " host=" +
                      r.host + " length=" + std::to_string(r.contentLength) + (r.chunked ? " chunked" : "") +
                      (r.close ? " close" : "") + "\n";
    for (const auto& f : r.headers.fields()) out += f.name + ": " + f.value + "\n";
    if (!r.url.path.starts_with("/n")) {
      net::error_code ec;
      std::string body = co_await net::readAll(*r.body, 1 << 20, ec);
      if (!ec && !r.chunked) {
        fuzz::check(body.size() == static_cast<std::size_t>(r.contentLength), "body length differs from Content-Length",
                    out);
      }
      // A body that fails may have handed over some of its bytes or none, depending on how
      // they arrived; only the failure is compared.
      if (ec) out += "body failed\n";
      else out += "body(" + std::to_string(body.size()) + ")=" + body + "\n";
      for (const auto& f : r.trailers.fields()) out += "trailer " + f.name + ": " + f.value + "\n";
    }
    net::error_code wec;
    co_await w.write(out, wec);
  }
};

// Reads the WebSocket's data to its end, then sends it back as one text frame, so that the
// answer does not depend on how the frames arrived.
asio::awaitable<void> echoFrames(net::WebSocketConn& ws) {
  std::string all;
  char buf[1024];
  for (;;) {
    net::error_code ec;
    std::size_t n = co_await ws.read(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  net::error_code ec;
  co_await ws.writeText(all, ec);
}

net::HandlerPtr makeHandler() {
  auto echo = std::make_shared<Echo>();
  auto mux = std::make_shared<net::ServeMux>();
  mux->handle("/", echo);
  mux->handle("/dockerapi/", net::stripPrefix("/dockerapi", echo));
  mux->handle("/ws/exec", net::websocketServer(echoFrames));
  mux->handle("/settings", echo);
  return fuzz::fixedKeyGuard()(kestrane::newCSRFWrapper(mux));
}

// Lines whose values change from run to run.
bool varies(std::string_view line) {
  return line.starts_with("Date: ") || line.starts_with("Set-Cookie: ") || line.starts_with("X-Csrf-Token: ");
}

// Everything the server wrote for the input, the varying lines removed.
std::string serve(std::string_view input, std::size_t piece) {
  static const net::HandlerPtr handler = makeHandler();
  asio::io_context io(1);
  fuzz::StreamPair pair;
  // The server's code takes a TCP socket; on a Unix stream it reads and writes the same way,
  // and the options it sets on it fail harmlessly.
  net::tcp::socket socket(io);
  socket.assign(net::tcp::v4(), pair.takeNear());
  asio::co_spawn(io, net::serveConnection(std::move(socket), handler), asio::detached);
  fuzz::FarEnd far(io, pair.far);
  far.play(input, piece);
  std::string out;
  std::string_view rest = far.out;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!varies(line)) out.append(line);
    rest.remove_prefix(line.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input = fuzz::text(data + 1, size - 1);
  std::string whole = serve(input, input.size() + 1);
  std::size_t piece = fuzz::pieceSize(data[0], input.size());
  if (piece < input.size()) {
    std::string pieces = serve(input, piece);
    fuzz::check(whole == pieces, "answers differ between whole and piecewise arrival",
                "whole:\n" + whole + "\npieces:\n" + pieces);
  }
  return 0;
}
