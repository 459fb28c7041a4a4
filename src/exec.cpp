// The exec terminal bridge: the WebSocket handler that derives the exec start call from the
// handshake and the endpoint, and hands the connection to hijack.

#include "exec.hpp"

#include "api.hpp"
#include "hijack.hpp"
#include "net/log.hpp"
#include "net/url.hpp"
#include "net/utf8.hpp"
#include "net/websocket.hpp"

namespace kestrane {

std::string encodeExecConfig(const execConfig& config) {
  std::string out = "{\"Tty\":";
  out += config.Tty ? "true" : "false";
  out += ",\"Detach\":";
  out += config.Detach ? "true" : "false";
  out += "}";
  return out;
}

net::asio::awaitable<void> api::execContainer(net::WebSocketConn& ws) {
  std::string id = net::queryValue(ws.rawQuery(), "id");
  std::string path = "/exec/" + net::escapeSegment(id) + "/start";
  std::string network = endpoint->scheme;
  std::string addr = network == "tcp" ? endpoint->host : endpoint->path;

  auto done = co_await hijack(addr, network, "POST", path, tlsConfig, true, ws, &ws);
  if (done) co_return;
  // A terminal that cannot be set up ends only itself: the browser is told why, the
  // WebSocket closes when this returns, and every other connection goes on.
  net::log("error during hijack: " + done.error().text);
  net::Utf8Sanitizer utf8;
  std::string text;
  utf8.feed(done.error().text, text);
  utf8.finish(text);
  net::error_code ec;  // dropped: the browser may be gone already
  co_await ws.writeText(text, ec);
}

}  // namespace kestrane
