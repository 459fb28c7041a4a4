// The one-pass head scan against Beast's full parser, for requests and responses: whatever
// the scan takes, the parser takes the same way (method or status, target or reason,
// version, fields, keep-alive, length, where the head ends).
//
// Input: a byte whose low bit picks requests (0) or responses (1), then the head.

#include <boost/beast/http/basic_parser.hpp>

#include "fuzz_support.hpp"
#include "net/head_scan.hpp"

namespace net = kestrane::net;
namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

// Both readings in one form.
struct Parsed {
  bool ok = false;
  std::string method, target;  // responses: the reason goes in target
  int version = 0;
  int status = 0;
  std::int64_t length = -1;
  bool keepAlive = false;
  bool bodyless = false;
  std::size_t size = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Parsed&) const = default;

  std::string describe() const {
    std::string s = ok ? "taken" : "not taken";
    s += " method=" + method + " target=" + target + " version=" + std::to_string(version) +
         " status=" + std::to_string(status) + " length=" + std::to_string(length) +
         " keepAlive=" + std::to_string(keepAlive) + " bodyless=" + std::to_string(bodyless) +
         " size=" + std::to_string(size) + "\n";
    for (const auto& [n, v] : fields) s += "  [" + n + "] [" + v + "]\n";
    return s;
  }
};

template <bool isRequest>
class FullParser final : public http::basic_parser<isRequest> {
 public:
  Parsed out;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    out.method = std::string(method);
    out.target = std::string(target);
    out.version = version;
    ec = {};
  }
  void on_response_impl(int status, beast::string_view reason, int version, beast::error_code& ec) override {
    out.status = status;
    out.target = std::string(reason);
    out.version = version;
    ec = {};
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    out.fields.emplace_back(std::string(name), std::string(value));
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view b, beast::error_code& ec) override {
    ec = {};
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code& ec) override {
    ec = {};
    return b.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

template <bool isRequest>
Parsed parseFull(std::string_view in) {
  FullParser<isRequest> p;
  p.eager(false);
  // The limits the server and the client set: a head within the scan's bound, a body of
  // any length.
  p.header_limit(static_cast<std::uint32_t>(net::kMaxScannedHead));
  p.body_limit(boost::none);
  beast::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !p.is_header_done()) return {};
  p.out.ok = true;
  p.out.size = used;
  p.out.keepAlive = p.keep_alive();
  p.out.bodyless = p.is_done();
  if (!isRequest) p.out.length = p.content_length() ? static_cast<std::int64_t>(*p.content_length()) : -1;
  return p.out;
}

Parsed scanRequest(std::string_view in) {
  net::ScannedRequestHead head;
  Parsed out;
  if (!net::scanRequestHead(in, head)) return out;
  out.ok = true;
  out.method = std::string(head.method);
  out.target = std::string(head.target);
  out.version = 10 + head.versionMinor;
  out.keepAlive = head.keepAlive;
  out.bodyless = true;
  out.size = head.size;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    out.fields.emplace_back(std::string(head.fields[i].name()), std::string(head.fields[i].value()));
  }
  return out;
}

Parsed scanResponse(std::string_view in) {
  net::ScannedResponseHead head;
  Parsed out;
  if (!net::scanResponseHead(in, head)) return out;
  out.ok = true;
  out.status = head.status;
  out.target = std::string(head.reason);
  out.version = 10 + head.versionMinor;
  out.length = head.contentLength;
  out.keepAlive = head.keepAlive;
  out.size = head.size;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    out.fields.emplace_back(std::string(head.fields[i].name()), std::string(head.fields[i].value()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Parsed fast = scanRequest(in);
    if (!fast.ok) return 0;
    Parsed full = parseFull<true>(in);
    fuzz::check(fast == full, "scan and parser read a request head differently",
                "scan: " + fast.describe() + "parser: " + full.describe());
    return 0;
  }
  Parsed fast = scanResponse(in);
  if (!fast.ok) return 0;
  Parsed full = parseFull<false>(in);
  // The scan does not judge the status; the parser knows which ones have no body. The client
  // takes from the scan only final statuses with a body, so compare those facts for them.
  bool clientTakes = fast.status >= 200 && fast.status != 204 && fast.status != 304 && fast.length >= 0;
  if (clientTakes) {
    fast.bodyless = fast.length == 0;
  } else {
    full.bodyless = false;
    if (full.ok) {
      full.length = fast.length;
      full.keepAlive = fast.keepAlive;  // a body to the end of the stream rules out keep-alive
    }
  }
  fuzz::check(fast == full, "scan and parser read a response head differently",
              "scan: " + fast.describe() + "parser: " + full.describe());
  return 0;
}
