// Moving bytes between two sockets through a pipe, waiting on whichever side holds them up.

#include "net/splice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/send_now.hpp"

namespace kestrane::net {
namespace {

// A pipe this large takes several of a loopback socket's 64 KiB segments per call. Larger
// pipes were no faster (1 GiB through the relays, side by side), and each transfer may pin
// this much of the kernel's memory while its receiver is slow. Where the system refuses the
// size (an unprivileged user over its pipe allowance), the default of 64 KiB serves.
constexpr int kPipeBytes = 256 * 1024;

error_code lastError() { return error_code(errno, asio::error::get_system_category()); }

bool makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One splice call, EINTR retried: bytes moved, 0 at the source's end, -1 with errno set.
ssize_t spliceOnce(int in, int out, std::size_t len) {
  ssize_t n;
  do {
    n = ::splice(in, nullptr, out, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

std::optional<SplicePipe> SplicePipe::open() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  // A failure leaves the default size, which works as well, only with more calls.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  return SplicePipe(fds[0], fds[1]);
}

SplicePipe::~SplicePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

asio::awaitable<SpliceResult> spliceBytes(SplicePipe& pipe, SpliceEnd& from, SpliceEnd& to, std::int64_t count,
                                          asio::const_buffer prefix) {
  SpliceResult r;
  const bool untilEnd = count < 0;
  std::int64_t left = untilEnd ? 0 : count;
  std::size_t held = 0;  // bytes in the pipe
  bool reading = untilEnd || left > 0;
  if (from.fd() < 0 || !makeNonBlocking(from.fd())) {
    r.readError = from.fd() < 0 ? error_code(asio::error::bad_descriptor) : lastError();
    reading = false;
  }
  if (to.fd() < 0 || !makeNonBlocking(to.fd())) {
    r.writeError = to.fd() < 0 ? error_code(asio::error::bad_descriptor) : lastError();
    co_return r;
  }
  bool prefixPending = prefix.size() > 0;

  for (;;) {
    // Fill the pipe from the source, no further than the count. "Would block" says the
    // source is dry only when the pipe was empty; with bytes in it, the pipe may be what is
    // full, so it is drained first and the source tried again before any wait for it.
    bool sourceDry = false;
    while (reading) {
      int in = from.fd();
      if (in < 0) {
        r.readError = asio::error::bad_descriptor;
        reading = false;
        break;
      }
      std::size_t want = untilEnd ? static_cast<std::size_t>(kPipeBytes)
                                  : static_cast<std::size_t>(std::min<std::int64_t>(left, kPipeBytes));
      ssize_t n = spliceOnce(in, pipe.writeEnd(), want);
      if (n > 0) {
        held += static_cast<std::size_t>(n);
        if (!untilEnd) {
          left -= n;
          if (left == 0) reading = false;
        }
        // A short read took what the source had (or what the pipe had room for): the pipe
        // is drained before the source is asked again.
        if (static_cast<std::size_t>(n) < want) break;
        continue;
      }
      if (n == 0) {
        if (!untilEnd) r.readError = asio::error::eof;
        reading = false;
        break;
      }
      if (wouldBlock()) {
        sourceDry = held == 0;
        break;
      }
      r.readError = lastError();
      reading = false;
    }

    if (prefixPending) {
      // The prefix (a response head) is held back for the bytes that follow it only when
      // they are there, so that a slow source does not keep it from the receiver.
      std::array<asio::const_buffer, 1> list{prefix};
      error_code ec;
      bool sent = sendNow(to.fd(), list, ec, held > 0 ? MSG_MORE : 0);
      while (!sent && !ec) {
        if ((ec = co_await to.wait(true))) break;
        if (to.fd() < 0) {
          ec = asio::error::bad_descriptor;
          break;
        }
        sent = sendNow(to.fd(), list, ec, held > 0 ? MSG_MORE : 0);
      }
      if (ec) {
        r.writeError = ec;
        co_return r;
      }
      prefixPending = false;
    }

    // Drain the pipe into the receiver.
    while (held > 0) {
      int out = to.fd();
      if (out < 0) {
        r.writeError = asio::error::bad_descriptor;
        co_return r;
      }
      ssize_t n = spliceOnce(pipe.readEnd(), out, held);
      if (n > 0) {
        held -= static_cast<std::size_t>(n);
        r.moved += n;
        continue;
      }
      if (n < 0 && wouldBlock()) break;
      r.writeError = n < 0 ? lastError() : error_code(asio::error::broken_pipe);
      co_return r;
    }

    if (held > 0) {
      if (error_code ec = co_await to.wait(true)) {
        r.writeError = ec;
        co_return r;
      }
      continue;
    }
    if (!reading) co_return r;
    if (sourceDry) {
      if (error_code ec = co_await from.wait(false)) {
        r.readError = ec;
        co_return r;
      }
    }
  }
}

}  // namespace kestrane::net
