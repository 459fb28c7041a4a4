#pragma once
// A scripted stand-in for the Docker daemon, written with plain POSIX sockets and threads
// (none of the server's own code), that records what the server sends it.
//
// Use: start a FakeDaemon on a Unix socket path or on a 127.0.0.1 TCP port with a script;
// every accepted connection runs the script on a thread of its own, with a FakeConn to talk
// through. The script decides everything: read a request, answer exact bytes, stream slowly,
// half-close, drop the connection, carry a raw stream after an upgrade. Every request read
// with FakeConn::readRequest is recorded on the daemon, raw bytes and parsed view alike.
//
//   harness::FakeDaemon d = harness::FakeDaemon::unixSocket(dir + "/d.sock", [](harness::FakeConn& c) {
//     if (auto req = c.readRequest()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//
// All waits take a timeout, so a script never hangs a test; the destructor stops the
// listener, shuts the open connections down and joins every thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/http_client.hpp"

// OpenSSL's types, named without its headers.
using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace harness {

// TLS for a FakeDaemon::tls listener, done with OpenSSL directly.
struct FakeTls {
  std::string certChain;  // PEM file: the daemon's certificate, then the chain it sends
  std::string key;
  std::string clientCa;   // when set, a client certificate issued by it is required
  bool tls12 = false;     // TLS 1.2 at most (else 1.3 as well)
  std::string groups = {};  // when set, the only key exchange groups taken ("P-384")
};

// One HTTP request as the daemon received it.
struct FakeRequest {
  std::string raw;      // exact bytes of head and body, framing included
  std::string head;     // the head alone, up to and including the blank line
  std::string method;
  std::string target;   // "/containers/json?all=1"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received, names as written
  std::string body;     // de-chunked
  bool chunked = false;
  HeaderList trailers;

  // First value of the header (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Header lines of the head, in order, without the request line ("Host: x").
  std::vector<std::string> headerLines() const;
};

// A one-way signal from a test to a daemon script. Held through a shared_ptr by both, it
// outlives whichever ends first; a GateOpener opens it on every way out of the test.
struct Gate {
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    cv.notify_all();
  }
  // True when opened within the time.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return opened; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
};

struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->open(); }
};

class FakeDaemon;

// The daemon's side of one accepted connection, handed to the script.
class FakeConn {
 public:
  using ms = std::chrono::milliseconds;

  int fd() const { return fd_; }
  // Reads one request: head, then a body by Content-Length or chunked coding. Recorded on
  // the daemon. nullopt when the peer closes first, the head is malformed, or time runs out.
  std::optional<FakeRequest> readRequest(ms timeout = std::chrono::seconds(10));
  // Sends the bytes as they are; false when the peer is gone.
  bool send(std::string_view bytes);
  // Sends the bytes in pieces of `piece` bytes with a pause between them.
  bool sendSlowly(std::string_view bytes, ms pause, std::size_t piece = 1);
  // Half-close: the peer reads end of stream, reading here still works.
  void shutdownWrite();
  void close();
  // Whatever arrives next (bytes buffered past a request first); "" on close or timeout.
  std::string readSome(ms timeout = std::chrono::seconds(10));
  // Reads until `n` bytes have arrived (or close/timeout); returns what arrived.
  std::string readExactly(std::size_t n, ms timeout = std::chrono::seconds(10));
  // Reads until the peer closes or the time runs out; everything read.
  std::string readUntilClose(ms timeout = std::chrono::seconds(10));
  // True when the peer closed (or reset) the connection within the timeout. Data that
  // arrives meanwhile is kept for readSome.
  bool waitPeerClosed(ms timeout = std::chrono::seconds(5));
  bool peerClosed() const { return peerClosed_; }

  // TLS connections only (FakeDaemon::tls): sends a close_notify alert, leaving the TCP
  // connection open; and sends a TLS 1.3 session ticket now. False when it could not.
  bool sendCloseNotify();
  bool sendSessionTicket();

 private:
  friend class FakeDaemon;
  FakeConn(FakeDaemon* daemon, int fd) : daemon_(daemon), fd_(fd) {}
  // Reads more into buf_; false on close, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // The server side of the TLS handshake when the daemon has TLS; true when there is none.
  bool acceptTls();

  FakeDaemon* daemon_;
  int fd_;
  std::string buf_;
  bool peerClosed_ = false;
  SSL* ssl_ = nullptr;
};

class FakeDaemon {
 public:
  using Script = std::function<void(FakeConn&)>;
  using ms = std::chrono::milliseconds;

  // Listens on a Unix socket at path (an old file there is removed first; the socket file
  // is removed again when the daemon stops).
  static std::unique_ptr<FakeDaemon> unixSocket(const std::string& path, Script script);
  // Listens on 127.0.0.1 at port (0: a free one, see port()).
  static std::unique_ptr<FakeDaemon> tcp(Script script, int port = 0);
  // As tcp, with TLS on every connection: the script runs after a successful handshake.
  static std::unique_ptr<FakeDaemon> tls(const FakeTls& tls, Script script, int port = 0);

  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  const std::string& path() const { return path_; }
  // "unix:///tmp/x/d.sock" or "tcp://127.0.0.1:1234", for --host.
  std::string endpoint() const;

  // Replaces the script for connections accepted from now on.
  void setScript(Script script);

  // Every request read so far, in the order read.
  std::vector<FakeRequest> requests() const;
  // Waits until at least n requests were read; false on timeout.
  bool waitRequests(std::size_t n, ms timeout = std::chrono::seconds(5)) const;
  int accepted() const { return accepted_.load(); }
  // Connections whose script is still running.
  int open() const { return open_.load(); }
  // Waits until open() == n; false on timeout.
  bool waitOpen(int n, ms timeout = std::chrono::seconds(5)) const;

  // Closes the listener (new connects are refused; a Unix socket file is removed), shuts
  // down the open connections and joins all threads. Called by the destructor.
  void stop();

  // Script helper: reads one request and answers the exact bytes, then closes.
  static Script respond(std::string bytes);

 private:
  friend class FakeConn;
  FakeDaemon() = default;
  void start(Script script);
  void acceptLoop();
  void record(const FakeRequest& req);

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::string path_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> liveFds_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  bool stopped_ = false;
  SSL_CTX* tlsCtx_ = nullptr;
};

}  // namespace harness
