#pragma once
// A plain blocking WebSocket client for tests, written without the server's own code: the
// handshake with any headers, raw frames of every kind out, frames read back one by one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/http_client.hpp"

namespace harness {

struct WsFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;
};

class WsClient {
 public:
  using ms = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port; ok() tells whether it worked.
  explicit WsClient(int port);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The usual handshake request: GET target, Host 127.0.0.1:port, Upgrade, Connection,
  // key, version 13 and a same-origin Origin, then `extra`. A header in `extra` with an
  // empty value removes the default one of that name; others are added after them.
  std::string handshakeRequest(std::string_view target, const HeaderList& extra = {}) const;
  // Sends the handshake and reads the answer's head; nullopt when none came.
  std::optional<HttpResponse> handshake(std::string_view target, const HeaderList& extra = {});
  // The exact bytes of the last handshake answer's head, blank line included.
  const std::string& rawHead() const { return rawHead_; }
  // Sends a request and returns everything until the server closes (for refusals).
  std::string sendRawUntilClose(std::string_view bytes, ms timeout = std::chrono::seconds(5));

  // A frame from the client: masked unless told otherwise.
  static std::string frame(int opcode, std::string_view payload, bool fin = true, bool mask = true);
  bool sendFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true);
  bool sendText(std::string_view s) { return sendFrame(0x1, s); }
  bool sendBinary(std::string_view s) { return sendFrame(0x2, s); }
  bool sendRaw(std::string_view bytes);

  // The next frame from the server; nullopt on close of the connection or timeout.
  std::optional<WsFrame> readFrame(ms timeout = std::chrono::seconds(10));
  // Concatenated payloads of text frames until `n` bytes arrived (or close/timeout).
  std::string readText(std::size_t n, ms timeout = std::chrono::seconds(10));
  // True when the server closed the TCP connection within the timeout; frames that arrive
  // meanwhile are dropped.
  bool closedByPeer(ms timeout = std::chrono::seconds(5));
  // Half-close of our write side.
  void shutdownWrite();
  void close();

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  std::string rawHead_;
  bool peerClosed_ = false;
};

}  // namespace harness
