#pragma once
// The server's ResponseWriter: holds a short body back until the framing is decided, writes
// the head, frames the body (Content-Length, chunked, or up to the connection's end) and
// sends it with as few writes as it can.

#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/asio.hpp"
#include "net/framing.hpp"
#include "net/http.hpp"
#include "net/recycled.hpp"

namespace kestrane::net {

class Response final : public ResponseWriter {
 public:
  // `in` is the connection's read buffer, handed over with the socket by hijack().
  Response(tcp::socket& socket, beast::flat_buffer& in, Request& req);

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  asio::awaitable<void> write(asio::const_buffer data, error_code& ec) override;
  bool writeNow(asio::const_buffer data, error_code& ec) override;
  asio::awaitable<void> writeFile(int fd, std::int64_t offset, std::int64_t length, error_code& ec) override;
  asio::awaitable<bool> writeSpliced(asio::const_buffer buffered, SpliceEnd& from, std::int64_t count,
                                     SpliceResult& result) override;
  asio::awaitable<void> flush(error_code& ec) override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  HijackedConn hijack() override;
  bool abort() override;
  asio::awaitable<void> waitClientGone() override;

  // Ends the response after the handler returned.
  asio::awaitable<void> finish(error_code& ec);
  // Ends it on the spot when that needs no waiting (the usual case: a short body sent with
  // its head at once); false when finish must run, which carries on from there. With it and
  // the Unix relay's use of writeNow, that relay served 0.6-2.4% more requests per second at
  // 64 and 512 browsers, at 0.4-0.9 µs less CPU per request; static files moved within ±2%
  // (two sets of paired runs, median of 3).
  bool finishNow();
  bool hijacked() const { return hijacked_; }
  bool headSent() const { return headSent_; }
  // The connection cannot carry another request after this response.
  bool closeAfter() const { return closeAfter_; }

 private:
  // Decides the framing, completes the header set accordingly and writes the head into out_.
  void buildHead(bool handlerDone, std::string_view sniff);
  asio::awaitable<void> emit(asio::const_buffer data, error_code& ec);
  // The part of emit that needs no waiting: true when the bytes were framed and buffered
  // (or refused, with ec set); false when they must go to the socket with sendOut.
  bool emitBuffered(asio::const_buffer data, error_code& ec);
  asio::awaitable<void> sendOut(asio::const_buffer extra, error_code& ec, int flags = 0);
  void noteShortBody() {
    // Short of the declared length: the client can only tell by the connection closing.
    if (framing_.length >= 0 && framing_.bodyAllowed && written_ < framing_.length) closeAfter_ = true;
  }
  void fail(error_code& ec, error_code why) {
    failed_ = true;
    closeAfter_ = true;
    ec = why;
  }
  // The end of an aborted response: where only the connection's end delimits the body, an
  // orderly close would read as its end, so the connection is reset instead.
  void cutOff();

  tcp::socket& socket_;
  beast::flat_buffer& in_;
  Request& req_;
  Recycled<Headers> heldHeaders_;
  Recycled<std::string> heldPending_;
  Recycled<std::string> heldOut_;
  Headers& headers_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool pendingFramed_ = false;  // finishNow framed pending_ but could not buffer it
  std::int64_t written_ = 0;
  std::string& pending_;  // body bytes held until the framing is decided
  std::string& out_;      // bytes on their way to the socket
  Framing framing_;
};

}  // namespace kestrane::net
