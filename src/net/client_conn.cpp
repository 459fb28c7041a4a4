// Request head serialisation and response head conversion for the HTTP/1.1 client connection.

#include "net/client_conn.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "net/asio_private.hpp"
#include "net/head_scan.hpp"
#include "net/recycle.hpp"

namespace kestrane::net {
namespace {

using namespace std::string_view_literals;

// Headers the head writes itself, or never passes on.
bool isOwnHeader(std::string_view name) {
  return equalsFold(name, "Host") || equalsFold(name, "User-Agent") || equalsFold(name, "Content-Length") ||
         equalsFold(name, "Transfer-Encoding") || equalsFold(name, "Trailer");
}

// A value on one line: CR and LF would split the head, so they become blanks; then the
// blanks and tabs around it go.
void appendValue(std::string& out, std::string_view v, bool mayBreak = true) {
  v = trimBlanks(v, " \t\r\n");
  if (!mayBreak || !hasLineBreak(v)) {
    out.append(v);
    return;
  }
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendField(std::string& out, std::string_view name, std::string_view value, bool mayBreak = true) {
  out.append(name).append(": "sv);
  appendValue(out, value, mayBreak);
  out.append("\r\n"sv);
}

// Fields of a header set in ascending name order, values of one name in their order.
template <class F>
void forEachSorted(const Headers& h, F f) {
  const auto& fields = h.fields();
  constexpr std::size_t kInline = 48;
  std::array<const Headers::Field*, kInline> inlineRefs;
  std::vector<const Headers::Field*> heapRefs;
  const Headers::Field** refs = inlineRefs.data();
  if (fields.size() > kInline) {
    heapRefs.resize(fields.size());
    refs = heapRefs.data();
  }
  std::size_t n = 0;
  for (const auto& field : fields) refs[n++] = &field;
  auto before = [](const Headers::Field* a, const Headers::Field* b) { return a->name < b->name; };
  if (n <= kInline) {
    // A head's few fields: an insertion sort, stable and without the merge sort's buffer.
    for (std::size_t i = 1; i < n; ++i) {
      const Headers::Field* field = refs[i];
      std::size_t j = i;
      for (; j > 0 && before(field, refs[j - 1]); --j) refs[j] = refs[j - 1];
      refs[j] = field;
    }
  } else {
    std::stable_sort(refs, refs + n, before);
  }
  for (std::size_t i = 0; i < n; ++i) f(*refs[i]);
}

// Declared trailer names of a chunked body: canonical, sorted, each once, joined by ",".
std::string trailerNames(const Headers& h) {
  std::vector<std::string> names;
  for (const auto& f : h.fields()) {
    if (f.name != "Trailer") continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trimBlanks(rest.substr(0, comma));
      // Framing fields cannot be trailers (RFC 9110, section 6.5.1).
      if (!item.empty() && !equalsFold(item, "Transfer-Encoding") && !equalsFold(item, "Trailer") &&
          !equalsFold(item, "Content-Length")) {
        names.push_back(canonicalHeaderKey(item));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out.append(n);
  }
  return out;
}

}  // namespace

std::string cleanHost(std::string_view host) {
  if (auto cut = host.find_first_of(" /"); cut != std::string_view::npos) host = host.substr(0, cut);
  std::string out(host);
  if (!out.starts_with("[")) return out;
  auto close = out.rfind(']');
  if (close == std::string::npos) return out;
  auto zone = out.rfind('%', close);
  if (zone == std::string::npos) return out;
  out.erase(zone, close - zone);
  return out;
}

void appendRequestHead(std::string& out, const OutgoingRequest& req) {
  out.append(req.method.empty() ? std::string_view("GET") : req.method).push_back(' ');
  out.append(req.target.empty() ? std::string_view("/") : req.target);
  if (!req.rawQuery.empty()) out.append("?"sv).append(req.rawQuery);
  out.append(" HTTP/1.1\r\nHost: "sv);
  // find_first_of would call memchr once per byte of the host.
  bool plainHost = std::none_of(req.host.begin(), req.host.end(), [](char c) { return c == ' ' || c == '/' || c == '['; });
  if (plainHost) {
    out.append(req.host);
  } else {
    out.append(cleanHost(req.host));
  }
  out.append("\r\n"sv);

  const Headers* h = req.headers;
  if (h != nullptr && h->has("User-Agent")) {
    std::string_view ua = h->get("User-Agent");
    if (!ua.empty()) appendField(out, "User-Agent", ua);
  } else if (!req.defaultUserAgent.empty()) {
    appendField(out, "User-Agent", req.defaultUserAgent);
  }
  if (req.close && (h == nullptr || !headerHasToken(h->get("Connection"), "close"))) out.append("Connection: close\r\n"sv);

  if (req.chunked) {
    out.append("Transfer-Encoding: chunked\r\n"sv);
  } else if (req.contentLength > 0) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, req.contentLength);
    (void)ec;
    out.append("Content-Length: "sv).append(num, end).append("\r\n"sv);
  } else if (req.method == "POST" || req.method == "PUT") {
    // Many servers want a length on these methods even when there is no body.
    out.append("Content-Length: 0\r\n"sv);
  }
  if (req.chunked && h != nullptr && h->has("Trailer")) {
    std::string names = trailerNames(*h);
    if (!names.empty()) out.append("Trailer: "sv).append(names).append("\r\n"sv);
  }

  if (h != nullptr) {
    const bool mayBreak = h->mayHoldLineBreaks();
    forEachSorted(*h, [&](const Headers::Field& f) {
      if (!isOwnHeader(f.name)) appendField(out, f.name, f.value, mayBreak);
    });
  }
  out.append("\r\n"sv);
}

std::string serializeRequestHead(const OutgoingRequest& req) {
  std::string out;
  std::size_t estimate = 64 + req.target.size() + req.rawQuery.size() + req.host.size();
  if (req.headers != nullptr) {
    for (const auto& f : req.headers->fields()) estimate += f.name.size() + f.value.size() + 4;
  }
  out.reserve(estimate);
  appendRequestHead(out, req);
  return out;
}

namespace detail {

std::string writeErrorText(const error_code& ec) { return "write: " + errorText(ec); }

std::string readErrorText(const error_code& ec) {
  // A connection that ends before any answer is the peer's fault, said as plainly as it is.
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::ssl::error::stream_truncated) {
    return "read: unexpected EOF";
  }
  return "read: " + errorText(ec);
}

error_code chunkFramingBound(std::string_view pending) {
  // What is left of the previous chunk is its closing CRLF.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  auto eol = pending.find('\n');
  // The line without its CRLF may be kMaxChunkLine bytes long; its CR may be there already.
  if (eol == std::string_view::npos) {
    return pending.size() > kMaxChunkLine + 1 ? error_code(http::error::bad_chunk) : error_code();
  }
  // A whole size line the parser did not take is the last chunk's: its trailers are still
  // arriving.
  if (eol > kMaxChunkLine + 1) return http::error::bad_chunk;
  return pending.size() - eol - 1 > kMaxResponseHeadBytes ? error_code(http::error::header_limit) : error_code();
}

void appendLastChunk(std::string& out, const Headers* trailers) {
  out.append("0\r\n"sv);
  if (trailers != nullptr) {
    forEachSorted(*trailers, [&](const Headers::Field& f) {
      if (!isOwnHeader(f.name)) appendField(out, f.name, f.value);
    });
  }
  out.append("\r\n"sv);
}

std::size_t chunkSizeLine(char* buf, std::size_t size) {
  auto [end, ec] = std::to_chars(buf, buf + 16, size, 16);
  (void)ec;
  *end++ = '\r';
  *end++ = '\n';
  return static_cast<std::size_t>(end - buf);
}

std::size_t bufferedChunkBytes(const beast::flat_buffer& buffer) {
  std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  // What is left of the previous chunk is its closing CRLF.
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  if (rest.size() > eol + 2) return rest.size() - eol - 2;
  return rest.starts_with("0") ? 1 : 0;
}

void ResponseParser::on_response_impl(int code, beast::string_view reason, int version, error_code& ec) {
  // Three digits below 100 are no status (RFC 9110, section 15), and no browser takes one.
  if (code < 100) {
    ec = http::error::bad_status;
    return;
  }
  head_.status = code;
  head_.version = static_cast<unsigned>(version);
  head_.reason.assign(reason.data(), reason.size());
  ec = {};
}

void ResponseParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) {
  ec = {};
  if (headDone_) {
    head_.trailers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    return;
  }
  // The reader removes the transfer coding.
  if (f == http::field::transfer_encoding) return;
  if (head_.headers.empty()) head_.headers.reserve(12);
  head_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void ResponseParser::on_header_impl(error_code& ec) {
  headDone_ = true;
  ec = {};
}

std::size_t ResponseParser::take(beast::string_view body, error_code& ec) {
  if (data_ == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(room_, body.size());
  std::memcpy(data_, body.data(), n);
  data_ += n;
  room_ -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  else ec = {};
  return n;
}

namespace {
constexpr std::size_t kPooled = 16;
constexpr std::size_t kHeadBuffer = 512;
constexpr std::size_t kHeaderSetFields = 12;

using ReadBuffers = ThreadCache<beast::flat_buffer, kPooled>;
using HeadBuffers = ThreadCache<std::string, kPooled>;
using HeaderSets = ThreadCache<Headers, kPooled>;
}  // namespace

beast::flat_buffer takeReadBuffer() {
  beast::flat_buffer b = ReadBuffers::take();
  if (b.capacity() == 0) b.reserve(kClientReadBuffer);
  return b;
}

void giveReadBuffer(beast::flat_buffer buffer) {
  // One that grew for a long head is let go rather than kept.
  if (buffer.capacity() < kClientReadBuffer || buffer.capacity() > 4 * kClientReadBuffer) return;
  buffer.clear();
  ReadBuffers::give(std::move(buffer));
}

std::string takeHeadBuffer() { return HeadBuffers::take(); }

void giveHeadBuffer(std::string buffer) {
  if (buffer.capacity() > 8 * kHeadBuffer) return;
  buffer.clear();
  HeadBuffers::give(std::move(buffer));
}

Headers takeHeaderSet() { return HeaderSets::take(); }

void giveHeaderSet(Headers headers) {
  // A set that grew for a large head is let go.
  if (headers.size() > 4 * kHeaderSetFields) return;
  headers.clear();
  HeaderSets::give(std::move(headers));
}

bool idleSocketClean(tcp::socket& s) {
  auto* state = asio_private::implementation(s).reactor_data_;
  auto peek = [&s] {
    char byte;
    ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  };
  if (state == nullptr) return peek();
  // Under the record's lock, so that bytes that come after the peek are seen by the reactor
  // after the flag is set, and set it again: a read then never waits for what is already there.
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(asio_private::lockOf(*state));
  if (!peek()) return false;
  asio_private::triesOf(*state)[asio::detail::epoll_reactor::read_op] = false;
  return true;
}

void finishResponseHead(ResponseHead& head, const ResponseParser& parser) {
  head.chunked = parser.chunked();
  head.keepAlive = parser.keep_alive();
  // A length beside chunking means nothing (RFC 9112, section 6.3).
  if (head.chunked) head.headers.del("Content-Length");
  if (parser.is_done()) {
    head.noBody = true;
    if (auto len = parser.content_length()) head.contentLength = static_cast<std::int64_t>(*len);
    return;
  }
  if (head.chunked) return;
  if (auto len = parser.content_length()) {
    head.contentLength = static_cast<std::int64_t>(*len);
    return;
  }
  head.untilClose = true;
  head.keepAlive = false;
}

bool takePlainResponseHead(beast::flat_buffer& buffer, ResponseHead& head, Headers& fields) {
  std::size_t size = buffer.size();
  if (size == 0) return false;
  ScannedResponseHead scanned;
  if (!scanResponseHead({static_cast<const char*>(buffer.data().data()), size}, scanned)) return false;
  // Interim and bodiless statuses, and bodies that run to the end of the connection, are
  // the parser's.
  int status = scanned.status;
  if (status < 200 || status == 204 || status == 304 || scanned.contentLength < 0) return false;
  head.status = status;
  head.version = static_cast<unsigned>(10 + scanned.versionMinor);
  head.reason.assign(scanned.reason);
  for (std::size_t i = 0; i < scanned.fieldCount; ++i) fields.addParsed(scanned.fields[i].name(), scanned.fields[i].value());
  head.contentLength = scanned.contentLength;
  head.noBody = scanned.contentLength == 0;
  head.keepAlive = scanned.keepAlive;
  buffer.consume(scanned.size);
  return true;
}

}  // namespace detail

template class ClientConn<unix_stream::socket>;
template class ClientConn<LocalSocket>;
template class ClientConn<tcp::socket>;
template class ClientConn<asio::ssl::stream<tcp::socket>>;

}  // namespace kestrane::net
