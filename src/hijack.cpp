// The exec stream: dial the daemon, start the exec instance through a client connection, take
// its stream over, then run the two copies of a terminal until it is over.

#include "hijack.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec.hpp"
#include "net/client_conn.hpp"
#include "net/copy_buffer.hpp"
#include "net/dial.hpp"
#include "net/hot_poll.hpp"
#include "net/send_now.hpp"
#include "net/tls.hpp"
#include "net/utf8.hpp"
#include "net/websocket.hpp"

namespace kestrane {
namespace {

using net::asio::awaitable;
using net::error_code;
namespace asio = net::asio;

// The daemon's output is read in pieces this large while it comes slowly.
constexpr std::size_t kDaemonRead = 4096;
// Largest message to the browser: a terminal shows output as it comes, in small steps.
constexpr std::size_t kMaxMessage = 4096;
// Pieces of browser input written to the daemon.
constexpr std::size_t kBrowserBuffer = 32 * 1024;
constexpr int kKeepAliveSeconds = 30;

void setKeepAlive(net::tcp::socket& s) {
  // Failures are ignored: the terminal works without probes.
  int fd = s.native_handle();
  int on = 1;
  int secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// "host:port" stays; a host without a port gets the default one.
std::string withPort(const std::string& addr, bool tls) {
  if (net::splitHostPort(addr)) return addr;
  return addr + (tls ? ":443" : ":80");
}

// The exec start body, sent whole in one read.
class FixedBody final : public net::BodyReader {
 public:
  explicit FixedBody(std::string_view s) : rest_(s) {}
  awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::size_t n = asio::buffer_copy(buf, asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view rest_;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validTarget(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The daemon's output to the browser: what the head left in the buffer first, then each
// read at once, as text messages of at most kMaxMessage bytes. Each message is valid UTF-8;
// a character cut at the end of a read waits for the rest.
template <class Daemon>
awaitable<void> pumpToBrowser(Daemon& daemon, std::vector<char>& buf, std::size_t start, std::size_t have,
                              net::WebSocketConn& out, net::HotPoll& hot) {
  constexpr std::size_t kRoom = net::Utf8Sanitizer::kHeadroom;
  net::Utf8Sanitizer utf8;
  std::string scratch;  // text with replacements; ill-formed output only
  error_code ec;
  // Output is read through a small buffer of the terminal's own while it comes in small
  // pieces (keystrokes, prompts), and through a large one from the thread's cache while a
  // read fills the small one (a paste, `cat` of a file), so bulk output takes few system
  // calls (exec_bench, one run: 247 MiB/s of ASCII with 4 KiB reads, 965 MiB/s with the
  // large buffer) and an idle terminal holds no large buffer. Left uninitialised: an idle
  // terminal's memory holds only what its output filled.
  std::unique_ptr<char[]> small(new char[kRoom + kDaemonRead]);
  std::optional<net::CopyBuffer> large;
  auto room = [&]() -> asio::mutable_buffer {
    if (large) return asio::buffer(large->data() + kRoom, net::kCopyBufferSize - kRoom);
    return asio::buffer(small.get() + kRoom, kDaemonRead);
  };
  auto send = [&](char* data, std::size_t n) -> awaitable<bool> {
    std::string_view text = utf8.feedInPlace(data, n, scratch);
    co_await out.writeTextFrames(text, kMaxMessage, ec);
    if (scratch.capacity() > net::kCopyBufferSize) std::string().swap(scratch);
    co_return !ec;
  };
  for (std::size_t at = start; at < have;) {
    asio::mutable_buffer r = room();
    std::size_t n = std::min(r.size(), have - at);
    std::memcpy(r.data(), buf.data() + at, n);
    at += n;
    if (!co_await send(static_cast<char*>(r.data()), n)) co_return;
  }
  std::vector<char>().swap(buf);  // the head's buffer is done with
  for (;;) {
    asio::mutable_buffer r = room();
    std::size_t n = co_await daemon.readSome(r, ec);
    if (ec) break;
    if (!co_await send(static_cast<char*>(r.data()), n)) co_return;
    // Interactive output (an echo, a prompt) is often followed at once by more of it or by
    // the next keystroke (exec_bench, 3 runs, back to back: 21 µs added without this window,
    // 17 with it); bulk output keeps the thread busy without it.
    if (!large) hot.stayHot();
    if (!large && n == r.size()) {
      large.emplace();
    } else if (large && n < r.size() / 2) {
      large.reset();  // caught up with the daemon
    }
  }
  if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) co_return;
  scratch.clear();
  utf8.finish(scratch);
  if (!scratch.empty()) co_await out.writeText(scratch, ec);
}

// Sends what a plain socket takes at once, without a trip through the reactor and the
// scheduler, as the browser's side is sent (WebSocketConn::sendAll): true when all of buf
// went, else buf is what is left (ec set when the send failed).
template <class Daemon>
bool writeNow(Daemon& daemon, asio::const_buffer& buf, error_code& ec) {
  ec = {};
  using Stream = decltype(daemon.stream);
  if constexpr (std::is_same_v<Stream, net::unix_stream::socket> || std::is_same_v<Stream, net::tcp::socket>) {
    std::array<asio::const_buffer, 1> list{buf};
    bool all = net::sendNow(daemon.stream.native_handle(), list, ec);
    buf = list[0];
    return all;
  }
  return false;
}

// The browser's input to the daemon, then the half-close; afterwards the browser's
// connection is watched so that its going away ends the terminal.
template <class Daemon>
awaitable<void> pumpToDaemon(net::WebSocketConn& in, Daemon& daemon, net::HotPoll& hot) {
  // Left uninitialised: keystrokes touch only the start of it.
  std::unique_ptr<char[]> buf(new char[kBrowserBuffer]);
  for (;;) {
    error_code ec;
    std::size_t n = co_await in.read(asio::buffer(buf.get(), kBrowserBuffer), ec);
    if (ec) break;
    asio::const_buffer input(buf.get(), n);
    if (!writeNow(daemon, input, ec) && !ec) co_await daemon.writeAll(input, ec);
    if (ec) break;
    // The daemon's echo of a keystroke comes back within microseconds: polling for it
    // spares the wake-up of a sleeping thread.
    hot.stayHot();
  }
  daemon.shutdownWrite();
  co_await in.waitGone();
}

// Starts the exec instance over the dialled stream, takes the stream over and runs the
// terminal until it is over.
template <class Stream>
awaitable<net::Result<void>> bridge(Stream stream, const std::string& addr, const std::string& method,
                                    const std::string& path, bool setRawTerminal, net::WebSocketConn& in,
                                    net::WebSocketConn* out) {
  std::string body = encodeExecConfig(execConfig{true, false});
  FixedBody reader(body);
  net::Headers headers;
  headers.add("User-Agent", "Docker-Client");
  headers.add("Content-Type", "application/json");
  headers.add("Connection", "Upgrade");
  headers.add("Upgrade", "tcp");
  net::OutgoingRequest req;
  req.method = method;
  req.target = path;
  // Cut at its first "/" or blank: a socket path gives an empty Host.
  req.host = addr;
  req.contentLength = static_cast<std::int64_t>(body.size());
  req.headers = &headers;
  req.body = &reader;

  // The answer's status and headers are not looked at, and an error writing the request is
  // not reported: reading the answer finds the dead connection. An answer that breaks off
  // before its head is whole, or whose head passes the bound, is a failed set-up: its bytes
  // must not reach the terminal as output.
  net::ClientConn<Stream> conn(std::move(stream));
  (void)co_await conn.writeRequest(req);
  if (auto head = co_await conn.readResponse(false); !head) {
    conn.close();
    co_return head.error();
  }
  auto daemon = std::move(conn).release();
  // What the daemon sent behind the head goes out first.
  std::vector<char> buf(daemon.buffer.size());
  std::size_t have = asio::buffer_copy(asio::buffer(buf), daemon.buffer.data());
  std::size_t start = 0;
  daemon.buffer = {};

  net::HotPoll& hot = net::HotPoll::of(co_await asio::this_coro::executor);
  // Either side's end makes the terminal over: closing both connections stops the other copy.
  auto toBrowser = [&]() -> awaitable<void> {
    co_await pumpToBrowser(daemon, buf, start, have, *out, hot);
    daemon.close();
    in.close();
  };
  auto toDaemon = [&]() -> awaitable<void> {
    co_await pumpToDaemon(in, daemon, hot);
    daemon.close();
    in.close();  // the browser is gone: a write still waiting for it must end too
  };
  using namespace asio::experimental::awaitable_operators;
  if (setRawTerminal && out != nullptr) {
    co_await (toBrowser() && toDaemon());
  } else {
    co_await toDaemon();
  }
  daemon.close();
  co_return net::Result<void>();
}

}  // namespace

awaitable<net::Result<void>> hijack(std::string addr, std::string network, std::string method, std::string path,
                                    std::shared_ptr<TLSConfig> tlsConfig, bool setRawTerminal,
                                    net::WebSocketConn& in, net::WebSocketConn* out) {
  if (!isToken(method)) co_return net::Error{"error during hijack request: invalid method " + method};
  if (!validTarget(path)) co_return net::Error{"error during hijack request: invalid path " + path};
  if (network == "unix") {
    // The socket is reached in the clear even with TLS on, as the API relay reaches it.
    auto s = co_await net::dialUnix(addr);
    if (!s) co_return s.error();
    co_return co_await bridge(std::move(*s), addr, method, path, setRawTerminal, in, out);
  }
  if (network != "tcp") co_return net::Error{"dial " + network + ": unknown network " + network};
  std::string target = withPort(addr, tlsConfig != nullptr);
  if (tlsConfig) {
    auto s = co_await net::dialTls(*tlsConfig, target);
    if (!s) co_return s.error();
    co_return co_await bridge(std::move(**s), addr, method, path, setRawTerminal, in, out);
  }
  auto hp = net::splitHostPort(target);
  if (!hp) co_return net::Error{"dial tcp " + target + ": " + hp.error().text};
  auto s = co_await net::connectTcp(hp->first, hp->second);
  if (!s) co_return s.error();
  setKeepAlive(*s);
  co_return co_await bridge(std::move(*s), addr, method, path, setRawTerminal, in, out);
}

}  // namespace kestrane
