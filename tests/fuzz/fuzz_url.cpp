// The URL parser, escaping and path cleaning: parses must not fail on the forms they print,
// escapes must unescape to what they escaped, the plain request-target shortcut must read
// a target as the general parser does, and both cleanings must match a plain
// segment-stack cleaning and be idempotent.

#include "fuzz_support.hpp"
#include "net/mux.hpp"
#include "net/url.hpp"

namespace net = kestrane::net;

namespace {

// Lexical cleaning by a stack of segments: rooted, "." dropped, ".." pops (never above the
// root), empty segments dropped.
std::string stackClean(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (auto seg : stack) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

void checkCleaning(std::string_view p) {
  std::string clean = net::cleanPath(p);
  fuzz::check(clean == stackClean(p), "cleanPath differs from the segment-stack cleaning", clean);
  fuzz::check(net::cleanPath(clean) == clean, "cleanPath is not idempotent");

  std::string request = net::cleanRequestPath(p);
  std::string want = stackClean(p);
  if (!p.empty() && p.back() == '/' && want != "/") want.push_back('/');
  fuzz::check(request == want, "cleanRequestPath differs from the cleaning with its trailing slash kept", request);
  fuzz::check(net::cleanRequestPath(request) == request, "cleanRequestPath is not idempotent");
}

void checkEscapes(std::string_view s) {
  auto path = net::unescape(net::escapePath(s), false);
  fuzz::check(path && *path == s, "escapePath does not unescape to its input");
  auto segment = net::unescape(net::escapeSegment(s), false);
  fuzz::check(segment && *segment == s, "escapeSegment does not unescape to its input");
  auto query = net::unescape(net::escapeQuery(s), true);
  fuzz::check(query && *query == s, "escapeQuery does not unescape to its input");
  fuzz::check(net::pathEscapesUnchanged(s) == (net::escapePath(s) == s), "pathEscapesUnchanged is wrong");
  (void)net::unescape(s, false);
  (void)net::unescape(s, true);
  (void)net::parseQuery(s);
  (void)net::queryValue(s, "id");
  (void)net::splitHostPort(s);
}

// What a URL prints, parses again, and prints the same. Not for an IPv6 zone: like the
// parser it follows, zone bytes are printed escaped but not all read back escaped.
void checkPrinted(const net::Url& u) {
  if (u.host.find('%') != std::string::npos) return;
  std::string printed = u.string();
  auto again = net::parseUrl(printed);
  fuzz::check(again.has_value(), "a printed URL does not parse", printed);
  fuzz::check(again->string() == printed, "a printed URL prints differently once parsed again",
              printed + "\n" + again->string());
}

void checkParses(std::string_view s) {
  if (auto u = net::parseUrl(s)) {
    (void)u->hostname();
    (void)u->port();
    (void)u->requestUri();
    auto path = net::unescape(u->escapedPath(), false);
    fuzz::check(path && *path == u->path, "the escaped path does not unescape to the path", std::string(s));
    checkPrinted(*u);
  }
  if (auto r = net::parseRequestUri(s)) (void)r->requestUri();

  // The plain target shortcut reads what the general parser reads for such a target.
  net::Url plain;
  if (net::assignPlainRequestUri(plain, s) && s.find('#') == std::string_view::npos && !s.starts_with("//")) {
    auto general = net::parseUrl(s);
    fuzz::check(general.has_value(), "a plain target does not parse", std::string(s));
    fuzz::check(general->path == plain.path && general->rawQuery == plain.rawQuery &&
                    general->forceQuery == plain.forceQuery && general->scheme.empty() && general->host.empty(),
                "the plain target shortcut reads a target differently", std::string(s));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s = fuzz::text(data, size);
  checkCleaning(s);
  checkEscapes(s);
  checkParses(s);
  return 0;
}
