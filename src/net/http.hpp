#pragma once
// HTTP messages as handlers see them: header sets, requests with streamed bodies, and the
// response writer with its buffering, framing and content sniffing rules.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/asio.hpp"
#include "net/url.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kestrane::net {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case,
// the rest lower case. A name holding a blank or a byte that is not a token character is
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Case-insensitive ASCII comparison of n bytes.
bool equalsFoldBytes(const char* a, const char* b, std::size_t n);
// Case-insensitive ASCII comparison. Inline, as most calls find the lengths differ.
inline bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalsFoldBytes(a.data(), b.data(), a.size());
}

// ASCII lower case of s.
std::string toLower(std::string_view s);

// True when v holds a CR or an LF.
bool hasLineBreak(std::string_view v);

// s without the blanks and tabs around it (the optional whitespace of RFC 9110, section 5.6.3),
// or without the bytes of `blanks` around it when given; "" when nothing else is left.
std::string_view trimBlanks(std::string_view s, std::string_view blanks = " \t");

// True when the comma-separated header value lists token (case-insensitive), as
// "Connection: keep-alive, close" lists "close".
bool headerHasToken(std::string_view value, std::string_view token);

// Standard reason phrase for a status code ("Not Found"), or "" when unknown.
std::string_view statusText(int status);

// An ordered set of header fields. Names are stored in canonical form and looked up without
// regard to case; several fields may share a name and keep their order. A cleared set keeps
// its fields' strings, so a set reused for the next message fills them without allocating.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(const Headers& o) { *this = o; }
  Headers(Headers&& o) noexcept
      : fields_(std::move(o.fields_)),
        size_(std::exchange(o.size_, 0)),
        bigRoom_(std::exchange(o.bigRoom_, false)),
        lineBreaks_(std::exchange(o.lineBreaks_, false)) {
    o.fields_.clear();
  }
  Headers& operator=(const Headers& o);
  Headers& operator=(Headers&& o) noexcept {
    if (this != &o) {
      fields_ = std::move(o.fields_);
      size_ = std::exchange(o.size_, 0);
      bigRoom_ = std::exchange(o.bigRoom_, false);
      lineBreaks_ = std::exchange(o.lineBreaks_, false);
      o.fields_.clear();
    }
    return *this;
  }

  // First value of the name, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every value of the name with one.
  void set(std::string_view name, std::string_view value);
  // Appends one value, after any already present.
  void add(std::string_view name, std::string_view value);
  // add() for a field of a head that was parsed and checked, whose value holds no CR or LF.
  void addParsed(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // del() for each of names, in one pass over the set.
  void del(std::span<const std::string_view> names);
  // Keeps the first n fields only (all of them when there are fewer).
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }
  // Appends every field of other, which is left empty.
  void append(Headers&& other);
  void clear();
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::span<const Field> fields() const { return {fields_.data(), size_}; }
  // False when no value can hold a CR or LF, so writers may skip looking for them.
  bool mayHoldLineBreaks() const { return lineBreaks_; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  // Appends a field whose name is canonical already.
  void addCanonical(std::string_view name, std::string_view value);
  // The slot for one more field, with the room its strings had; the views are copied first
  // when making room would move the strings they point into.
  Field& grow(std::string_view& name, std::string_view& value, std::string& nameCopy, std::string& valueCopy);
  bool holds(std::string_view v) const;

  std::vector<Field> fields_;  // the first size_ are the set; the rest are room for more
  std::size_t size_ = 0;
  bool bigRoom_ = false;  // some string may hold more room than a cleared set keeps
  bool lineBreaks_ = false;  // some value may hold a CR or LF
};

// Source of a request body (or of a response body on the client side). A read returns at
// least one byte, or 0 with ec set: asio::error::eof at the regular end, another code on failure.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) = 0;
};

// A request as the server parsed it. Host is taken out of the header set into `host`.
struct Request {
  std::string method;
  std::string target;  // the request-target exactly as received
  Url url;             // the parsed target; handlers may rewrite url.path (prefix strip)
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string host;
  std::string remoteAddr;     // "1.2.3.4:5678" or "[::1]:5678"
  std::int64_t contentLength = 0;  // -1 when the body is chunked
  bool chunked = false;
  bool close = false;         // the client asked for the connection to end after this exchange
  BodyReader* body = nullptr; // never null while a handler runs; reads eof at once when empty
  // Trailer fields of a chunked body, filled once the body has been read to its end.
  Headers trailers;

  // Per-request values that outer handlers leave for inner ones; gone with the request.
  std::vector<std::pair<std::string, std::string>> values;
  std::string_view value(std::string_view key) const;
  void setValue(std::string_view key, std::string value);

  // Every member back to its default for the next request, the storage of the strings and
  // lists kept.
  void reset();

  bool protoAtLeast(int major, int minor) const {
    return versionMajor > major || (versionMajor == major && versionMinor >= minor);
  }
};

class SpliceEnd;     // net/splice.hpp
struct SpliceResult;

// The raw connection handed over by ResponseWriter::hijack: the socket and whatever the
// server had already read from it past the request head.
struct HijackedConn {
  tcp::socket* socket = nullptr;
  beast::flat_buffer* buffer = nullptr;
};

// Writes one response. Rules, the ones handlers rely on:
// - headers are set through header() until the head is sent; the first write or flush sends it;
// - writeHeader records the status (200 when never called); later calls are ignored;
// - no Content-Type set: one is sniffed from the first 512 bytes of the body;
// - a body of up to 2048 bytes written before the handler returns goes out with
//   Content-Length; a longer body, or one flushed early, is chunked (HTTP/1.1) or ends with
//   the connection (HTTP/1.0), unless the handler set Content-Length itself;
// - "Trailer" names declared before the head is sent make the body chunked; values set in
//   header() under those names before the end go out as trailers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  // Writes body bytes. Fails once the client is gone.
  virtual asio::awaitable<void> write(asio::const_buffer data, error_code& ec) = 0;
  // write() for the case that needs no waiting: true when the bytes were taken (or refused,
  // with ec set) on the spot; false when nothing was taken and write() must be awaited.
  virtual bool writeNow(asio::const_buffer data, error_code& ec) {
    (void)data;
    ec = {};
    return false;
  }
  // Writes `length` bytes of the open file fd from `offset`, as write() would. Fails when
  // the client is gone, or with asio::error::eof when the file ends early. The server sends
  // the bytes from the page cache when the head names a type and a length; this default
  // reads them and calls write().
  virtual asio::awaitable<void> writeFile(int fd, std::int64_t offset, std::int64_t length, error_code& ec);
  // Sends the rest of the body without copying it through the process: `buffered`, bytes of
  // it already read, then `count` bytes straight from the socket `from`. Only where the head
  // declares exactly that much more body in identity coding to an HTTP/1.1 client and names
  // a type, so nothing is sniffed; otherwise, or when no pipe can be had, false with nothing
  // done, and the caller copies the body as usual. A source that ends early or fails leaves
  // the body short (abort() then cuts the connection); a client that goes away fails the
  // writer. This default, for writers that cannot splice, returns false.
  virtual asio::awaitable<bool> writeSpliced(asio::const_buffer buffered, SpliceEnd& from, std::int64_t count,
                                             SpliceResult& result);
  // Sends the head and everything buffered so far.
  virtual asio::awaitable<void> flush(error_code& ec) = 0;
  // True once the status and head are decided (writeHeader called or a byte written).
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;
  // Takes the connection over; afterwards the writer must not be used and the server closes
  // the socket when the handler returns.
  virtual HijackedConn hijack() = 0;
  // Gives up on a response that cannot be completed. While its head has not gone out, the
  // status and the body held so far are dropped (the header set stays as it is) and false
  // is returned: the handler may still answer. Otherwise true: what was written goes out,
  // then the connection closes without the body's end (no last chunk, fewer bytes than the
  // declared length, or a reset where only the connection's end delimits the body), so the
  // client cannot take it for whole; the writer must not be used afterwards. The default,
  // for writers that hold nothing back, does nothing and returns true.
  virtual bool abort() { return true; }
  // Completes when the client has closed its connection (or reset it). Only meaningful once
  // the request body has been read; data the client pipelines behind the request makes it
  // wait forever instead. Cancellable.
  virtual asio::awaitable<void> waitClientGone() = 0;

  asio::awaitable<void> write(std::string_view s, error_code& ec) {
    return write(asio::const_buffer(s.data(), s.size()), ec);
  }
};

// Something that serves requests. Exceptions escaping serveHTTP are bugs: the server logs
// them, answers 500 when nothing was sent and closes the connection.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Adapts a callable `awaitable<void>(ResponseWriter&, Request&)` to a Handler.
template <class F>
class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(F f) : f_(std::move(f)) {}
  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override { return f_(w, r); }

 private:
  F f_;
};

template <class F>
HandlerPtr handlerFunc(F f) {
  return std::make_shared<HandlerFunc<F>>(std::move(f));
}

// Writes a complete plain-text error answer: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and the text followed by a line feed.
asio::awaitable<void> httpError(ResponseWriter& w, std::string_view text, int status);

// Reads a body to its end into a string, failing beyond `limit` bytes (ec = message_size) or
// with the reader's error. On failure the string holds every byte read so far, the read that
// went past the limit included, so that a caller can still hand the body on whole.
asio::awaitable<std::string> readAll(BodyReader& body, std::size_t limit, error_code& ec);

}  // namespace kestrane::net
