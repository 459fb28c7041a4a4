#pragma once
// A plain blocking HTTP/1.1 client for tests, written without the server's own code.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // as received, in order
  std::string body;     // de-chunked
  bool chunked = false;
  HeaderList trailers;
  // First value of the header (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Connects to 127.0.0.1:port (blocking); -1 on failure.
int connectTcp(int port);
// Connects to a Unix socket; -1 on failure.
int connectUnix(const std::string& path);
bool sendAll(int fd, std::string_view data);
// Reads until the peer closes or the timeout passes.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes on a new connection and returns everything read until the server closes.
std::string sendRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One keep-alive connection on which requests can be sent and responses read in turn.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads one response; `head` says the request was HEAD (no body). nullopt on failure.
  std::optional<HttpResponse> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads a response head only; the body stays to be read with readSome.
  std::optional<HttpResponse> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads whatever arrives next (buffered bytes first); "" on close or timeout.
  std::string readSome(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// Builds a request: "<method> <target> HTTP/1.1", Host 127.0.0.1:port, the headers, a
// Content-Length when body is not empty (or method is POST/PUT), then the body.
std::string buildRequest(std::string_view method, std::string_view target, int port, const HeaderList& headers = {},
                         std::string_view body = {});

// One request on a new connection, "Connection: close" added.
std::optional<HttpResponse> request(int port, std::string_view method, std::string_view target,
                                    const HeaderList& headers = {}, std::string_view body = {});
inline std::optional<HttpResponse> get(int port, std::string_view target, const HeaderList& headers = {}) {
  return request(port, "GET", target, headers);
}

// Parses one complete response from raw bytes (for sendRaw results).
std::optional<HttpResponse> parseResponse(std::string_view raw, bool head = false);

}  // namespace harness
