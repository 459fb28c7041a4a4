// The framing decision: one pass over the handler's fields, then the rules of RFC 9112
// section 6 for a server's response.

#include "net/framing.hpp"

#include <charconv>
#include <cstring>

namespace kestrane::net {
namespace {

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// A stored (canonical) field name equal to a known one.
bool named(const std::string& name, std::string_view known) {
  return name.size() == known.size() && std::memcmp(name.data(), known.data(), known.size()) == 0;
}

}  // namespace

void decideFraming(const FramingInput& in, const Headers& headers, Framing& out) {
  auto trailers = std::move(out.trailers);
  trailers.clear();
  out = Framing{};
  out.trailers = std::move(trailers);
  out.statusHasBody = bodyAllowedForStatus(in.status);
  out.bodyAllowed = out.statusHasBody && !in.head;

  // One pass finds the fields that decide the framing. Names in a Headers are canonical, so
  // the known ones compare exactly.
  const std::string* cl = nullptr;
  bool hasTE = false;
  bool hasType = false;
  bool hasEncoding = false;
  bool askedClose = false;
  for (const auto& f : headers.fields()) {
    const std::string& n = f.name;
    switch (n.size()) {
      case 4: out.addDate = out.addDate && !named(n, "Date"); break;
      case 7:
        if (!named(n, "Trailer")) break;
        for (std::string_view rest = f.value; !rest.empty();) {
          auto comma = rest.find(',');
          std::string_view item = trimBlanks(rest.substr(0, comma), " ");
          if (!item.empty()) out.trailers.push_back(canonicalHeaderKey(item));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      case 10: askedClose = askedClose || (named(n, "Connection") && headerHasToken(f.value, "close")); break;
      case 12: hasType = hasType || named(n, "Content-Type"); break;
      case 14: if (cl == nullptr && named(n, "Content-Length")) cl = &f.value; break;
      case 16: hasEncoding = hasEncoding || named(n, "Content-Encoding"); break;
      case 17: hasTE = hasTE || named(n, "Transfer-Encoding"); break;
      default: break;
    }
  }

  if (cl != nullptr) {
    std::int64_t v = -1;
    auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (e == std::errc() && p == cl->data() + cl->size() && v >= 0) out.length = v;
    else out.dropLength = true;
  }
  // A type is guessed only where the handler left it open and the bytes are what it names.
  out.addType = out.statusHasBody && !hasType && !hasTE && !hasEncoding && in.canSniff;
  // A body held whole gets its length, unless the handler frames it or trailers follow it.
  // A HEAD answer with nothing held says no length rather than a false zero.
  if (in.handlerDone && out.trailers.empty() && !hasTE && out.statusHasBody && out.length < 0 &&
      (!in.head || in.held > 0)) {
    out.length = static_cast<std::int64_t>(in.held);
    out.addLength = true;
  }

  bool keepAlive = !in.requestClose && !askedClose;
  if (out.statusHasBody && out.length < 0 && !in.head) {
    if (in.http11 && !hasTE) {
      out.chunked = true;
    } else if (!in.http11) {
      // Without a length or chunking the body ends with the connection. A handler's own
      // Transfer-Encoding on HTTP/1.1 frames the body itself.
      keepAlive = false;
    }
  }
  if (in.head && out.length < 0 && !in.http11) keepAlive = false;
  out.close = !keepAlive;
  out.sayClose = out.close && !askedClose && in.http11;
  out.sayKeepAlive = !out.close && !in.http11;
}

}  // namespace kestrane::net
