#pragma once
// What the fuzz targets share: the input as text, a check that stops the run with a message,
// and a local stream pair over which a target plays the peer of code that reads a socket.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: printed with the input's readable form, then the run stops so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // Written whole: the detail may hold NUL bytes.
  if (!detail.empty()) {
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The first byte of an input chooses how its rest arrives: in pieces of (byte + 1) bytes,
// or all at once for 255. Readers must give the same result either way.
inline std::size_t pieceSize(std::uint8_t selector, std::size_t total) {
  if (selector == 255 || total == 0) return total == 0 ? 1 : total;
  return static_cast<std::size_t>(selector) + 1;
}

// A connected pair of non-blocking Unix stream sockets: `near` goes to the code under test,
// `far` is the target's end, written and read with plain system calls.
struct StreamPair {
  int near = -1;
  int far = -1;
  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    near = fds[0];
    far = fds[1];
  }
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;
  ~StreamPair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  // Hands the near end over; the pair no longer closes it.
  int takeNear() {
    int fd = near;
    near = -1;
    return fd;
  }
};

// Plays the far end of a stream: writes `input` in pieces, letting the io_context run the
// code under test after each, then ends the writing side and runs the context to its end.
// Everything the code under test writes is collected in `out`.
class FarEnd {
 public:
  FarEnd(boost::asio::io_context& io, int fd) : io_(io), fd_(fd) {}

  void play(std::string_view input, std::size_t piece) {
    while (!input.empty() && !io_.stopped()) {
      std::string_view part = input.substr(0, piece);
      while (!part.empty()) {
        ssize_t n = ::send(fd_, part.data(), part.size(), MSG_NOSIGNAL);
        if (n > 0) {
          part.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          settle();
          if (io_.stopped()) return finishIo();
          continue;
        }
        // The code under test closed its end: the rest of the input goes nowhere.
        input = {};
        part = {};
      }
      if (!input.empty()) input.remove_prefix(std::min(piece, input.size()));
      settle();
    }
    finishIo();
  }

  std::string out;

 private:
  // Runs everything that is ready, reading what the code under test wrote meanwhile.
  void settle() {
    for (;;) {
      std::size_t ran = io_.poll();
      drain();
      if (ran == 0) return;
    }
  }
  void finishIo() {
    ::shutdown(fd_, SHUT_WR);
    while (!io_.stopped()) {
      io_.run_one_for(std::chrono::milliseconds(5));
      drain();
    }
    drain();
  }
  void drain() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  boost::asio::io_context& io_;
  int fd_;
};

}  // namespace fuzz
