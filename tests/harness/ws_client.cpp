// A plain blocking WebSocket client for tests, on POSIX sockets.

#include "harness/ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Speaks the client side of WebSocket on one TCP connection: an HTTP upgrade first, then frames
// built and parsed by hand. Input passes through fill, which appends to buf_ until enough bytes
// are there or the deadline passes. Readers take complete messages off the front and leave the
// rest, so frames that arrive together with the handshake response are kept. handshake has to come
// before readFrame, which would otherwise parse the response head as a frame. peerClosed_ is set
// once the connection ends, which is how closedByPeer tells a close from a timeout.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

WsClient::WsClient(int port) : fd_(connectTcp(port)), port_(port) {}

WsClient::~WsClient() { close(); }

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

// Sends end of input to the server while its replies can still be read.
void WsClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string WsClient::handshakeRequest(std::string_view target, const HeaderList& extra) const {
  std::string host = "127.0.0.1:" + std::to_string(port_);
  HeaderList headers = {
      {"Host", host},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"},
      {"Origin", "http://" + host},
  };
  // An extra header replaces the default of the same name in place, removes it when the value is
  // empty, or is appended when the name is new. {"origin", ""} drops Origin, and {"Cookie", "a=1"}
  // adds a line.
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!iequals(it->first, name)) continue;
      if (value.empty()) {
        headers.erase(it);
      } else {
        it->second = value;
      }
      replaced = true;
      break;
    }
    if (!replaced && !value.empty()) headers.emplace_back(name, value);
  }
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  return req + "\r\n";
}

std::optional<HttpResponse> WsClient::handshake(std::string_view target, const HeaderList& extra) {
  if (!sendRaw(handshakeRequest(target, extra))) return std::nullopt;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  // Asking for one byte more than is buffered means waiting for whatever comes next.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(buf_.size() + 1, deadline)) return std::nullopt;
  }
  // Only the head with its blank line is cut off; later bytes stay in buf_, be they frames or the
  // body of a refusal. Hence the head-only parse.
  rawHead_ = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  return parseResponse(rawHead_, true);
}

// Also returns what has arrived when the timeout passes first.
std::string WsClient::sendRawUntilClose(std::string_view bytes, ms timeout) {
  if (!sendRaw(bytes)) return {};
  auto deadline = Clock::now() + timeout;
  while (fill(buf_.size() + 1, deadline)) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

// The second byte holds lengths up to 125 itself; 126 announces two length bytes and 127 eight,
// high byte first. A payload of 300 bytes gives 126, 0x01, 0x2C. An unfragmented text frame starts
// with 0x81.
std::string WsClient::frame(int opcode, std::string_view payload, bool fin, bool mask) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  std::uint8_t maskBit = mask ? 0x80 : 0;
  std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (!mask) return f.append(payload);
  // A fixed key makes the same call produce the same bytes. It is sent ahead of the payload, as
  // the receiver needs it to unmask.
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

bool WsClient::sendFrame(int opcode, std::string_view payload, bool fin, bool mask) {
  return sendRaw(frame(opcode, payload, fin, mask));
}

bool WsClient::sendRaw(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// n is the total that buf_ should hold, not the number of bytes to add, so bytes already buffered
// satisfy it even after a close. The deadline is a point in time, so several calls can share one
// limit.
bool WsClient::fill(std::size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (fd_ < 0 || peerClosed_) return false;
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A timeout leaves peerClosed_ unset, unlike the end of the connection below.
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) {
      peerClosed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(got));
  }
  return true;
}

// Nothing is removed from buf_ until the whole frame is there, so a call that timed out can be
// repeated without losing its place.
std::optional<WsFrame> WsClient::readFrame(ms timeout) {
  auto deadline = Clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  auto b0 = static_cast<unsigned char>(buf_[0]);
  auto b1 = static_cast<unsigned char>(buf_[1]);
  std::size_t head = 2;
  std::uint64_t len = b1 & 0x7F;
  // The header grows with the length form and the mask: a masked frame of 300 bytes has 2 + 2 + 4
  // = 8 header bytes.
  if (len == 126) head += 2;
  if (len == 127) head += 8;
  bool masked = (b1 & 0x80) != 0;
  if (masked) head += 4;
  if (!fill(head, deadline)) return std::nullopt;
  if (len >= 126) {
    std::size_t bytes = len == 126 ? 2 : 8;
    len = 0;
    // High byte first: 0x01, 0x2C gives 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
  }
  if (!fill(head + len, deadline)) return std::nullopt;
  WsFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  f.masked = masked;
  f.payload = buf_.substr(head, len);
  if (masked) {
    // The key is the last four bytes of the header, so it starts at head - 4.
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ buf_[head - 4 + i % 4]);
  }
  buf_.erase(0, head + len);
  return f;
}

// Adds whole text frames, so the result can be longer than n; it is shorter after a timeout or
// close. Frames with other opcodes are read and dropped.
std::string WsClient::readText(std::size_t n, ms timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto f = readFrame(left);
    if (!f) break;
    if (f->opcode == 0x1) out += f->payload;
  }
  return out;
}

// Discards unread data, both buffered and still arriving, since the close can only be seen after
// it.
bool WsClient::closedByPeer(ms timeout) {
  auto deadline = Clock::now() + timeout;
  buf_.clear();
  while (!peerClosed_) {
    if (!fill(buf_.size() + 1, deadline) && !peerClosed_) return false;
    buf_.clear();
  }
  return true;
}

}  // namespace harness
