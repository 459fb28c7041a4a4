// A plain blocking HTTP/1.1 client for tests.

#include "harness/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Sends requests over loopback TCP and parses the replies, and also offers bare socket helpers for
// tests that want exact bytes. HttpConnection gathers received data in buf_; its read() runs
// parseHead and then parseBody over that buffer after each arrival until a whole response is
// there, and removes only the bytes it used. request() does one exchange on a fresh connection,
// while parseResponse applies the same parsers to bytes already collected, such as the result of
// sendRaw.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns a copy, so the stored header value does not depend on the receive buffer.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Parses the head; returns the offset after it, or npos when incomplete.
std::size_t parseHead(std::string_view raw, HttpResponse& r) {
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" end is 21 and the result is 25. The head is cut before
  // its last CRLF, which is why the last header line is ended by head.size() instead of a line
  // break.
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string_view::npos;
  std::string_view head = raw.substr(0, end);
  auto lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  auto sp = status.find(' ');
  r.version = std::string(status.substr(0, sp));
  // A status line without a space gives status 0 rather than a failure.
  r.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(status.substr(sp + 1, 3)).c_str());
  r.headers.clear();
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    // Lines without a colon are skipped and do not make the head invalid.
    if (colon != std::string_view::npos) r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  return end + 4;
}

// Incomplete asks the caller to read more and try again. Bad is returned only when the connection
// has ended, so the missing bytes cannot come.
enum class BodyState { Complete, Incomplete, Bad };

// Decodes the body from raw[pos...]; `closed` says no more bytes will come.
BodyState parseBody(std::string_view raw, std::size_t pos, HttpResponse& r, bool head, bool closed, std::size_t& used) {
  r.body.clear();
  // These responses have no body whatever their headers announce; a HEAD reply may carry the
  // Content-Length of the body it leaves out. Setting used to pos lets the next response start
  // right after the head, so a 100 is returned by itself and the next read gives the final answer.
  if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    used = pos;
    return BodyState::Complete;
  }
  std::string te = r.header("Transfer-Encoding");
  if (iequals(te, "chunked")) {
    r.chunked = true;
    // Walk the chunk sizes first and copy only a complete body: a large body read in many
    // pieces is tried again after each piece, and copying every time would be quadratic.
    for (std::size_t p = pos;;) {
      auto e = raw.find("\r\n", p);
      if (e == std::string_view::npos) return closed ? BodyState::Bad : BodyState::Incomplete;
      std::size_t size = std::strtoul(std::string(raw.substr(p, e - p)).c_str(), nullptr, 16);
      p = e + 2;
      if (size == 0) break;
      // The chunk data and its CRLF must both be present. For "4\r\nwiki\r\n" at offset 0, p is 3
      // after the size line and 3 + 4 + 2 = 9 bytes are needed.
      if (raw.size() < p + size + 2) return closed ? BodyState::Bad : BodyState::Incomplete;
      p += size + 2;
    }
    // The second pass starts again at the first chunk, now known to be present up to the zero
    // size. Trailers were not checked by the first pass, so this one can still end as Incomplete.
    std::size_t p = pos;
    for (;;) {
      auto e = raw.find("\r\n", p);
      if (e == std::string_view::npos) return closed ? BodyState::Bad : BodyState::Incomplete;
      std::size_t size = std::strtoul(std::string(raw.substr(p, e - p)).c_str(), nullptr, 16);
      p = e + 2;
      if (size == 0) {
        // Trailers up to the empty line.
        r.trailers.clear();
        for (;;) {
          auto te2 = raw.find("\r\n", p);
          if (te2 == std::string_view::npos) return closed ? BodyState::Bad : BodyState::Incomplete;
          std::string_view line = raw.substr(p, te2 - p);
          p = te2 + 2;
          if (line.empty()) break;
          auto colon = line.find(':');
          if (colon != std::string_view::npos) r.trailers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        used = p;
        return BodyState::Complete;
      }
      if (raw.size() < p + size + 2) return closed ? BodyState::Bad : BodyState::Incomplete;
      r.body.append(raw.substr(p, size));
      p += size + 2;
    }
  }
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    std::size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    // Bytes beyond pos + n are left alone; they belong to whatever follows on the connection.
    if (raw.size() < pos + n) return closed ? BodyState::Bad : BodyState::Incomplete;
    r.body = std::string(raw.substr(pos, n));
    used = pos + n;
    return BodyState::Complete;
  }
  // Delimited by the end of the connection.
  if (!closed) return BodyState::Incomplete;
  // With neither chunked coding nor a length, the body is everything up to the close and nothing
  // remains for another response.
  r.body = std::string(raw.substr(pos));
  used = raw.size();
  return BodyState::Complete;
}

}  // namespace

// The first match wins when a name is repeated; headerValues returns them all. An absent header
// and an empty one look the same here, and hasHeader tells them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int connectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The descriptor belongs to the caller; on failure the socket is closed and -1 returned.
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so it repeats until nothing is left. False can mean
// that some bytes were already sent.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The timeout bounds the whole read, not each wait. Close, error and timeout all return what has
// arrived so far, and fd stays open for the caller.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string sendRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = connectTcp(port);
  if (fd < 0) return {};
  // The result is not checked: a server may answer and close before taking all the bytes, and that
  // answer is still read below.
  sendAll(fd, bytes);
  std::string out = readUntilClose(fd, timeout);
  ::close(fd);
  return out;
}

// A failed connect leaves fd_ at -1, which send, fill and closedByPeer test before they touch the
// socket.
HttpConnection::HttpConnection(int port) : fd_(connectTcp(port)) {}
HttpConnection::~HttpConnection() { close(); }

// Resetting fd_ makes a second call, such as the destructor's, do nothing. buf_ is kept, so data
// already received can still be read.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// One wait and one recv. False stands for timeout, error and close alike, so read() looks at the
// clock to tell them apart.
bool HttpConnection::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool closed = false;
  for (;;) {
    // Each round parses into a fresh response from the start of buf_, so nothing from an
    // incomplete attempt is carried over.
    HttpResponse r;
    std::size_t pos = parseHead(buf_, r);
    if (pos != std::string::npos) {
      std::size_t used = 0;
      auto st = parseBody(buf_, pos, r, head, closed, used);
      if (st == BodyState::Complete) {
        // Only this response is removed; the start of a following one stays for the next call.
        buf_.erase(0, used);
        return r;
      }
      if (st == BodyState::Bad) return std::nullopt;
    } else if (closed) {
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!fill(left)) {
      // A failed fill with time still left means the connection ended. The loop then runs once
      // more with closed set, which completes a body delimited by the close and turns any other
      // unfinished one into nullopt.
      if (Clock::now() >= deadline) return std::nullopt;
      closed = true;
    }
  }
}

// Consumes the head only. Body or raw stream bytes that came with it stay in buf_, where readSome
// finds them.
std::optional<HttpResponse> HttpConnection::readHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    HttpResponse r;
    std::size_t pos = parseHead(buf_, r);
    if (pos != std::string::npos) {
      buf_.erase(0, pos);
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

std::string HttpConnection::readSome(std::chrono::milliseconds timeout) {
  if (buf_.empty()) fill(timeout);
  std::string out;
  out.swap(buf_);
  return out;
}

// Data that arrives during the wait is added to buf_ and the wait goes on until the same deadline.
// A receive error counts as closed, as does a connection that is not open on this side.
bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string buildRequest(std::string_view method, std::string_view target, int port, const HeaderList& headers,
                         std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  bool hasLength = false;
  // A caller's own Host, Content-Length or Transfer-Encoding replaces the default, whatever its
  // case, so a test can send deliberately odd framing.
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Host")) hasHost = true;
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) hasLength = true;
  }
  if (!hasHost) req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // A POST with an empty body gets "Content-Length: 0", while a GET without one gets no length.
  // Other methods get a length only when there is a body.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT")) {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  return req;
}

std::optional<HttpResponse> request(int port, std::string_view method, std::string_view target,
                                    const HeaderList& headers, std::string_view body) {
  HeaderList h = headers;
  // Asks the server to close after its answer, since the connection is dropped when this function
  // returns.
  h.emplace_back("Connection", "close");
  HttpConnection c(port);
  if (!c.ok() || !c.send(buildRequest(method, target, port, h, body))) return std::nullopt;
  // The parser cannot see the request method, so it has to be told that a HEAD reply ends with its
  // head; otherwise it would wait for the announced body.
  return c.read(method == "HEAD");
}

std::optional<HttpResponse> parseResponse(std::string_view raw, bool head) {
  HttpResponse r;
  std::size_t pos = parseHead(raw, r);
  if (pos == std::string::npos) return std::nullopt;
  std::size_t used = 0;
  // closed is passed as true because raw is everything there is: a body without framing headers
  // runs to its end, and a truncated one gives nullopt. Bytes after a complete response are
  // ignored.
  if (parseBody(raw, pos, r, head, true, used) != BodyState::Complete) return std::nullopt;
  return r;
}

}  // namespace harness
