// The health probe: one GET of the settings document on the server's own bind address.

#include "health.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "net/error.hpp"
#include "net/log.hpp"

namespace kestrane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(5);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the descriptor to become ready for `events`; false when the time is up.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

net::Result<int> dial(const addrinfo& ai, Clock::time_point deadline) {
  Fd s{::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol)};
  if (s.fd < 0) return net::Error{"socket: " + net::errnoText(errno)};
  if (::connect(s.fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return net::Error{"connect: " + net::errnoText(errno)};
    if (!waitFor(s.fd, POLLOUT, deadline)) return net::Error{"connect: i/o timeout"};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return net::Error{"connect: " + net::errnoText(err)};
  }
  int fd = s.fd;
  s.fd = -1;
  return fd;
}

// The status code of the answer to one GET /settings, read until the line is whole.
net::Result<int> exchange(int fd, const std::string& host, Clock::time_point deadline) {
  std::string req = "GET /settings HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string_view out = req;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return net::Error{"write: i/o timeout"};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return net::Error{"write: " + net::errnoText(errno)};
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  while (in.find("\r\n") == std::string::npos && in.size() < 512) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return net::Error{"read: i/o timeout"};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return net::Error{"read: " + net::errnoText(errno)};
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  auto sp = in.find(' ');
  int code = 0;
  if (in.starts_with("HTTP/") && sp != std::string::npos && in.size() >= sp + 4) {
    for (std::size_t i = sp + 1; i < sp + 4 && in[i] >= '0' && in[i] <= '9'; ++i) code = code * 10 + (in[i] - '0');
  }
  if (code < 100) return net::Error{"malformed HTTP response"};
  return code;
}

}  // namespace

int checkHealth(std::string_view bindAddress) {
  std::string host;
  std::string port = "80";
  if (!bindAddress.empty()) {
    auto colon = bindAddress.rfind(':');
    if (colon == std::string_view::npos) {
      net::log("health: address " + std::string(bindAddress) + ": missing port in address");
      return 1;
    }
    host = std::string(bindAddress.substr(0, colon));
    port = std::string(bindAddress.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  // A server on all interfaces is reached on the loopback of either family.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  else if (host == "::") host = "::1";

  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    net::log("health: lookup " + where + ": " + ::gai_strerror(rc));
    return 1;
  }
  const auto deadline = Clock::now() + kTimeout;
  std::string failure;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = dial(*ai, deadline);
    if (!fd) {
      failure = "dial tcp " + where + ": " + fd.error().text;
      continue;
    }
    Fd conn{*fd};
    auto status = exchange(conn.fd, where, deadline);
    if (!status) failure = "GET http://" + where + "/settings: " + status.error().text;
    else if (*status != 200) failure = "GET http://" + where + "/settings: status " + std::to_string(*status);
    else failure.clear();
    break;
  }
  ::freeaddrinfo(found);
  if (failure.empty()) return 0;
  net::log("health: " + failure);
  return 1;
}

}  // namespace kestrane
