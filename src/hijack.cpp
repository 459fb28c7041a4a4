// The exec stream: dial the daemon, send the exec start request, skip the answer's head, then
// run the two copies of a terminal until it is over.

#include "hijack.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "exec.hpp"
#include "net/copy_buffer.hpp"
#include "net/dial.hpp"
#include "net/head_scan.hpp"
#include "net/tls.hpp"
#include "net/utf8.hpp"
#include "net/websocket.hpp"

namespace kestrane {
namespace {

using net::asio::awaitable;
using net::error_code;
namespace asio = net::asio;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// The daemon's answer head is read through this much buffer to begin with.
constexpr std::size_t kDaemonBuffer = 4096;
// The daemon's output is read in pieces this large while it comes slowly.
constexpr std::size_t kDaemonRead = 4096;
// Largest message to the browser: a terminal shows output as it comes, in small steps.
constexpr std::size_t kMaxMessage = 4096;
// Pieces of browser input written to the daemon.
constexpr std::size_t kBrowserBuffer = 32 * 1024;
constexpr int kKeepAliveSeconds = 30;

// One daemon connection of whichever kind was dialled.
class DaemonConn {
 public:
  std::optional<net::unix_stream::socket> unixSocket;
  std::optional<net::tcp::socket> tcpSocket;
  std::unique_ptr<net::TlsStream> tls;

  awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) {
    // Plain ifs: co_await inside a conditional expression miscompiles with some compilers.
    std::tuple<error_code, std::size_t> r;
    if (tls) {
      r = co_await tls->async_read_some(buf, kUse);
    } else if (tcpSocket) {
      r = co_await tcpSocket->async_read_some(buf, kUse);
    } else {
      r = co_await unixSocket->async_read_some(buf, kUse);
    }
    ec = std::get<0>(r);
    co_return std::get<1>(r);
  }

  awaitable<void> writeAll(asio::const_buffer buf, error_code& ec) {
    std::tuple<error_code, std::size_t> r;
    if (tls) {
      r = co_await asio::async_write(*tls, buf, kUse);
    } else if (tcpSocket) {
      r = co_await asio::async_write(*tcpSocket, buf, kUse);
    } else {
      r = co_await asio::async_write(*unixSocket, buf, kUse);
    }
    ec = std::get<0>(r);
  }

  // The daemon takes the end of our write side as the end of the process's input. A TLS
  // stream has no half-close (close_notify would end it both ways), so it is left alone.
  void shutdownWrite() {
    error_code ec;  // ignored: the daemon may have gone already
    if (tcpSocket) tcpSocket->shutdown(net::tcp::socket::shutdown_send, ec);
    if (unixSocket) unixSocket->shutdown(net::unix_stream::socket::shutdown_send, ec);
  }

  void close() {
    error_code ec;  // ignored: closing twice or after a failure is harmless
    if (tls) tls->lowest_layer().close(ec);
    if (tcpSocket) tcpSocket->close(ec);
    if (unixSocket) unixSocket->close(ec);
  }
};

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

awaitable<net::Result<DaemonConn>> dial(const std::string& addr, const std::string& network,
                                        const std::shared_ptr<TLSConfig>& tlsConfig) {
  DaemonConn conn;
  if (network == "unix") {
    // The socket is reached in the clear even with TLS on, as the API relay reaches it.
    auto s = co_await net::dialUnix(addr);
    if (!s) co_return s.error();
    conn.unixSocket.emplace(std::move(*s));
    co_return conn;
  }
  if (network != "tcp") co_return net::Error{"dial " + network + ": unknown network " + network};
  std::string target = withPort(addr, tlsConfig != nullptr);
  if (tlsConfig) {
    auto s = co_await net::dialTls(*tlsConfig, target);
    if (!s) co_return s.error();
    conn.tls = std::move(*s);
    co_return conn;
  }
  auto hp = net::splitHostPort(target);
  if (!hp) co_return net::Error{"dial tcp " + target + ": " + hp.error().text};
  auto s = co_await net::connectTcp(hp->first, hp->second);
  if (!s) co_return s.error();
  setKeepAlive(*s);
  conn.tcpSocket.emplace(std::move(*s));
  co_return conn;
}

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

// The Host value is cut at its first "/" or blank, so a socket path gives an empty one.
std::string hostValue(std::string_view addr) {
  auto cut = addr.find_first_of("/ \t\r\n");
  return std::string(addr.substr(0, cut));
}

// End of the response head in buf, or npos when it is not complete yet. The search starts
// at `from`, where an earlier search over a shorter buf stopped.
std::size_t headEnd(std::string_view buf, std::size_t from) {
  for (std::size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Reads the daemon's answer head into buf, as many reads as it takes, growing buf for a
// long head up to the bound of every head the relays read. On success `start` is where the
// bytes behind the head begin and `have` how many bytes buf holds.
awaitable<net::Result<void>> readAnswerHead(DaemonConn& daemon, std::vector<char>& buf, std::size_t& start,
                                            std::size_t& have) {
  have = 0;
  for (;;) {
    if (have == buf.size()) {
      if (buf.size() >= net::kMaxResponseHeadBytes) co_return net::Error{"read: header limit exceeded"};
      buf.resize(std::min<std::size_t>(buf.size() * 2, net::kMaxResponseHeadBytes));
    }
    error_code ec;
    std::size_t n = co_await daemon.readSome(asio::buffer(buf.data() + have, buf.size() - have), ec);
    if (ec) {
      // An answer that ends before its head does is a broken one.
      bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      co_return net::Error{ended ? "read: unexpected EOF" : "read: " + net::errorText(ec)};
    }
    // A head end may straddle the previous read: look again from a little before it.
    std::size_t from = have > 2 ? have - 2 : 0;
    have += n;
    if (std::size_t end = headEnd(std::string_view(buf.data(), have), from); end != std::string_view::npos) {
      start = end;
      co_return net::Result<void>();
    }
  }
}

// The daemon's output to the browser: what the head left in the buffer first, then each
// read at once, as text messages of at most kMaxMessage bytes. Each message is valid UTF-8;
// a character cut at the end of a read waits for the rest.
awaitable<void> pumpToBrowser(DaemonConn& daemon, std::vector<char>& buf, std::size_t start, std::size_t have,
                              net::WebSocketConn& out) {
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

// The browser's input to the daemon, then the half-close; afterwards the browser's
// connection is watched so that its going away ends the terminal.
awaitable<void> pumpToDaemon(net::WebSocketConn& in, DaemonConn& daemon) {
  // Left uninitialised: keystrokes touch only the start of it.
  std::unique_ptr<char[]> buf(new char[kBrowserBuffer]);
  for (;;) {
    error_code ec;
    std::size_t n = co_await in.read(asio::buffer(buf.get(), kBrowserBuffer), ec);
    if (ec) break;
    co_await daemon.writeAll(asio::buffer(buf.get(), n), ec);
    if (ec) break;
  }
  daemon.shutdownWrite();
  co_await in.waitGone();
}

}  // namespace

awaitable<net::Result<void>> hijack(std::string addr, std::string network, std::string method, std::string path,
                                    std::shared_ptr<TLSConfig> tlsConfig, bool setRawTerminal,
                                    net::WebSocketConn& in, net::WebSocketConn* out) {
  std::string body = encodeExecConfig(execConfig{true, false});
  if (!isToken(method)) co_return net::Error{"error during hijack request: invalid method " + method};
  if (!validTarget(path)) co_return net::Error{"error during hijack request: invalid path " + path};
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + hostValue(addr) +
                        "\r\nUser-Agent: Docker-Client\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: Upgrade\r\nContent-Type: application/json\r\nUpgrade: tcp\r\n\r\n" + body;

  auto dialled = co_await dial(addr, network, tlsConfig);
  if (!dialled) co_return dialled.error();
  DaemonConn& daemon = *dialled;

  // The answer's status and headers are not looked at, and an error writing the request is
  // not reported: reading the answer finds the dead connection. An answer that breaks off
  // before its head is whole, or whose head passes the bound, is a failed set-up: its bytes
  // must not reach the terminal as output.
  error_code ec;
  co_await daemon.writeAll(asio::buffer(request), ec);
  std::vector<char> buf(kDaemonBuffer);
  std::size_t have = 0;
  std::size_t start = 0;
  if (auto head = co_await readAnswerHead(daemon, buf, start, have); !head) {
    daemon.close();
    co_return head.error();
  }

  // Either side's end makes the terminal over: closing both connections stops the other copy.
  auto toBrowser = [&]() -> awaitable<void> {
    co_await pumpToBrowser(daemon, buf, start, have, *out);
    daemon.close();
    in.close();
  };
  auto toDaemon = [&]() -> awaitable<void> {
    co_await pumpToDaemon(in, daemon);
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

}  // namespace kestrane
