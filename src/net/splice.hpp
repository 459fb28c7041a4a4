#pragma once
// Moving bytes from one socket to another through a pipe with splice(2), so that a large body
// crosses the process without being copied into it and out again.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/asio.hpp"
#include "net/dial.hpp"

namespace kestrane::net {

// Bodies shorter than this are copied as usual: below it, making the pipe and the calls
// around it cost about as much as the copy saves.
inline constexpr std::int64_t kSpliceFrom = 128 * 1024;

// One side of a splice: a socket's descriptor and a wait for it to be ready.
class SpliceEnd {
 public:
  virtual ~SpliceEnd() = default;
  // The descriptor, or -1 once the socket has been closed. Asked again after every wait, as
  // the socket may be closed while the splice waits.
  virtual int fd() = 0;
  // Completes when the socket can be read (or written); an error when it was closed or the
  // wait was cancelled.
  virtual asio::awaitable<error_code> wait(bool write) = 0;
};

// A SpliceEnd over an Asio socket or a LocalSocket, which it hands to the reactor the first
// time it has to wait.
template <class Socket>
class SocketEnd final : public SpliceEnd {
 public:
  explicit SocketEnd(Socket& s) : s_(s) {}
  int fd() override { return s_.native_handle(); }
  asio::awaitable<error_code> wait(bool write) override {
    if constexpr (std::is_same_v<Socket, LocalSocket>) {
      if (error_code ec = s_.watch()) co_return ec;
      auto [ec] = co_await s_.asioSocket().async_wait(write ? unix_stream::socket::wait_write : unix_stream::socket::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      co_return ec;
    } else {
      auto [ec] = co_await s_.async_wait(write ? Socket::wait_write : Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
  }

 private:
  Socket& s_;
};

// The pipe of one transfer. Each transfer makes its own and closes it at its end: transfers
// that run at once on a thread cannot share one, as each may wait with bytes in it; making
// one costs a few microseconds against the milliseconds of a body worth splicing; and so no
// descriptor is held while nothing moves, and bytes that a failed transfer leaves in it go
// with it instead of into the next transfer.
class SplicePipe {
 public:
  // A new pipe, or nothing when the process is out of descriptors (the caller copies instead).
  static std::optional<SplicePipe> open();
  SplicePipe(SplicePipe&& o) noexcept : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}
  SplicePipe& operator=(SplicePipe&&) = delete;
  SplicePipe(const SplicePipe&) = delete;
  ~SplicePipe();

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }

 private:
  SplicePipe(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
};

// How a splice ended.
struct SpliceResult {
  std::int64_t moved = 0;  // bytes the receiver took, the prefix not counted
  // The source failed: asio::error::eof when it ended before the count, or the error of its
  // read or its wait.
  error_code readError;
  // The receiver failed (gone, reset) or its wait was cancelled; nothing more was moved.
  error_code writeError;
  bool ok() const { return !readError && !writeError; }
};

// Moves exactly `count` bytes from `from` to `to` through the pipe, or everything until the
// source ends when count is negative, and never reads past the count, so a connection that
// carries more after them stays usable. `prefix` is sent first, with the first bytes when
// they are there already. Waits for the receiver while the pipe holds bytes, and for the
// source once it is empty. Bytes read before the source failed still reach the receiver.
// Both sockets are put in non-blocking mode. The pipe may hold bytes afterwards when the
// result is not ok(): close it then.
asio::awaitable<SpliceResult> spliceBytes(SplicePipe& pipe, SpliceEnd& from, SpliceEnd& to, std::int64_t count,
                                          asio::const_buffer prefix = {});

}  // namespace kestrane::net
