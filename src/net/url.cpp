// URL parsing, re-assembly and percent-escaping (RFC 3986), plus the lexical path and
// host:port helpers that the server and the dialers share.
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrane::net {
namespace {

// A std::string converts to Error as well (aggregate), so successes are built explicitly.
Result<std::string> ok(std::string s) { return Result<std::string>(boost::system::in_place_value, std::move(s)); }

// Which component is being escaped or unescaped; each allows a different set of bytes raw.
enum class Mode { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // RFC 3986 3.2.2: the sub-delims may appear in a reg-name; ":" and "[]" because the
    // host field carries the port and IPv6 brackets; "<>\"" because a host cannot
    // percent-encode ASCII, so escaping them would make the result unparsable.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::Path:
          // RFC 3986 3.3 keeps "/;," for segment structure; the path is handled whole
          // here, so only "?" would change the meaning.
          return c == '?';
        case Mode::UserPassword:
          // ":" separates user from password in our parse, so it is escaped too.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Bytes that a path keeps as they are (neither escaped by escape(Mode::Path) nor "%").
std::array<bool, 256> makePlainPathTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c != '%' && !shouldEscape(static_cast<unsigned char>(c), Mode::Path);
  return t;
}
const std::array<bool, 256> kPlainPath = makePlainPathTable();

bool isPlainPath(std::string_view s) {
  for (char ch : s) {
    if (!kPlainPath[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  // Most paths need no escaping at all.
  if (mode == Mode::Path && isPlainPath(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back("0123456789abcdef"[c >> 4]);
      out.push_back("0123456789abcdef"[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> unescapeMode(std::string_view s, Mode mode) {
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      any = true;
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return Error{"invalid URL escape " + quote(s.substr(i, 3))};
      }
      std::string_view esc = s.substr(i, 3);
      // RFC 3986 3.2.2: a host may percent-encode only non-ASCII bytes, except "%25" that
      // introduces an IPv6 zone (RFC 6874).
      if (mode == Mode::Host && unhex(static_cast<unsigned char>(s[i + 1])) < 8 && esc != "%25") {
        return Error{"invalid URL escape " + quote(esc)};
      }
      if (mode == Mode::Zone) {
        // A zone may use escapes, but only for bytes that a host could hold raw (or blank).
        auto v = static_cast<unsigned char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                            unhex(static_cast<unsigned char>(s[i + 2])));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return Error{"invalid URL escape " + quote(esc)};
        }
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      any = any || mode == Mode::QueryComponent;
    } else if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error{"invalid character " + quote(s.substr(i, 1)) + " in host name"};
    }
    ++i;
  }
  if (!any) return ok(std::string(s));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                      unhex(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return ok(std::move(out));
}

// Whether s is an encoding that a reader would accept as written (RFC 3986 appendix A:
// pchar = unreserved / pct-encoded / sub-delims / ":" / "@"); "[]" as browsers leave them.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasCtlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". Anything else
// before the first ":" means there is no scheme at all.
Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // IP-literal (RFC 3986 3.2.2), with an optional zone after "%25" (RFC 6874).
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error{"invalid port " + quote(colonPort) + " after host"};
    }
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescapeMode(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescapeMode(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescapeMode(host.substr(close), Mode::Host);
      if (!h3) return h3.error();
      return ok(*h1 + *h2 + *h3);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error{"invalid port " + quote(colonPort) + " after host"};
    }
  }
  return unescapeMode(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

Result<void> parseAuthority(std::string_view authority, Url& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Error{"net/url: invalid userinfo"};
  std::size_t colon = info.find(':');
  auto user = unescapeMode(info.substr(0, colon), Mode::UserPassword);
  if (!user) return user.error();
  u.username = std::move(*user);
  u.hasUserinfo = true;
  u.userinfo = u.username;
  if (colon != std::string_view::npos) {
    auto pass = unescapeMode(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    u.password = std::move(*pass);
    u.hasPassword = true;
    u.userinfo += ':';
    u.userinfo += u.password;
  }
  return {};
}

Result<void> setPath(Url& u, std::string_view p) {
  auto path = unescapeMode(p, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  // rawPath only records an encoding that differs from the standard one.
  if (escape(u.path, Mode::Path) == p) {
    u.rawPath.clear();
  } else {
    u.rawPath = std::string(p);
  }
  return {};
}

Result<Url> parseReference(std::string_view raw, bool viaRequest) {
  if (hasCtlByte(raw)) return Error{"net/url: invalid control character in URL"};
  if (raw.empty() && viaRequest) return Error{"empty url"};
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  u.scheme.assign(split->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986 3): "mailto:x", "unix:a/b".
      u.opaque.assign(rest);
      return u;
    }
    if (viaRequest) return Error{"invalid URI for request"};
    // RFC 3986 4.2: in a relative-path reference the first segment cannot hold ":",
    // or it would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error{"first path segment in URL cannot contain colon"};
    }
  }

  bool authority = rest.starts_with("//") &&
                   (!u.scheme.empty() || (!viaRequest && !rest.starts_with("///")));
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = {};
    if (std::size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    if (auto r = parseAuthority(auth, u); !r) return r.error();
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omitHost = true;
  }
  if (auto r = setPath(u, rest); !r) return r.error();
  return u;
}

Error wrap(std::string_view input, const Error& e) {
  std::string text = "parse ";
  text += input;
  text += ": ";
  text += e.text;
  return Error{std::move(text)};
}

}  // namespace

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescapeMode(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::requestUri() const {
  std::string out;
  if (opaque.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else {
    if (opaque.starts_with("//")) out = scheme + ":";
    out += opaque;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!(omitHost && host.empty() && !hasUserinfo)) {
        if (!host.empty() || !path.empty() || hasUserinfo) {
          out += "//";
          authority = true;
        }
        if (hasUserinfo) {
          // A Url filled by hand may carry only the combined userinfo field.
          std::string_view user = username, pass = password;
          bool withPassword = hasPassword;
          if (user.empty() && !withPassword && !userinfo.empty()) {
            std::string_view info = userinfo;
            std::size_t colon = info.find(':');
            user = info.substr(0, colon);
            withPassword = colon != std::string_view::npos;
            if (withPassword) pass = info.substr(colon + 1);
          }
          out += escape(user, Mode::UserPassword);
          if (withPassword) {
            out += ':';
            out += escape(pass, Mode::UserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // RFC 3986 3.3: with no authority written, a path that starts with "//" would read
    // back as one; "/." in front keeps it a path and cleans to the same path.
    if (!authority && p.starts_with("//")) out += "/.";
    if (out.empty()) {
      // RFC 3986 4.2: a first segment with ":" needs "./" in front to stay a path.
      std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
      auto f = unescapeMode(rawFragment, Mode::Fragment);
      if (f && *f == fragment) {
        out += rawFragment;
        return out;
      }
    }
    out += escape(fragment, Mode::Fragment);
  }
  return out;
}

namespace {
// Splits a URL host field into name and port; the port only when it is all digits.
std::pair<std::string_view, std::string_view> splitUrlHost(std::string_view h) {
  std::string_view port;
  if (std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, port};
}
}  // namespace

std::string Url::hostname() const { return std::string(splitUrlHost(host).first); }

std::string Url::port() const { return std::string(splitUrlHost(host).second); }

Result<Url> parseUrl(std::string_view input) {
  std::size_t hash = input.find('#');
  std::string_view base = input.substr(0, hash);
  auto u = parseReference(base, false);
  if (!u) return wrap(base, u.error());
  if (hash == std::string_view::npos) return u;
  std::string_view frag = input.substr(hash + 1);
  auto f = unescapeMode(frag, Mode::Fragment);
  if (!f) return wrap(input, f.error());
  u->fragment = std::move(*f);
  if (escape(u->fragment, Mode::Fragment) != frag) u->rawFragment.assign(frag);
  return u;
}

// The usual request target: a plain path of bytes that neither escaping nor unescaping
// changes, then perhaps a query. The full parse gives the same Url for it, only slower.
void Url::clear() {
  for (std::string* part : {&scheme, &opaque, &userinfo, &username, &password, &host, &path, &rawPath, &rawQuery,
                            &fragment, &rawFragment}) {
    // Storage that grew for one long URL is let go rather than kept.
    if (part->capacity() > kKeptStorage) *part = std::string();
    else part->clear();
  }
  hasUserinfo = false;
  hasPassword = false;
  omitHost = false;
  forceQuery = false;
}

bool assignPlainRequestUri(Url& u, std::string_view input) {
  if (input.empty() || input.front() != '/') return false;
  std::size_t q = input.find('?');
  std::string_view path = input.substr(0, q);
  // Control bytes and "%" are escapable, so a plain path has none.
  if (!isPlainPath(path)) return false;
  if (q != std::string_view::npos && hasCtlByte(input.substr(q))) return false;
  u.path.assign(path);
  if (q != std::string_view::npos) {
    std::string_view query = input.substr(q + 1);
    if (query.empty()) u.forceQuery = true;  // a lone "?" at the end
    else u.rawQuery.assign(query);
  }
  return true;
}

Result<Url> parseRequestUri(std::string_view input) {
  if (Url plain; assignPlainRequestUri(plain, input)) return plain;
  auto u = parseReference(input, true);
  if (!u) return wrap(input, u.error());
  return u;
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return escape(path, Mode::Path); }

bool pathEscapesUnchanged(std::string_view path) { return isPlainPath(path); }

std::string escapeQuery(std::string_view s) { return escape(s, Mode::QueryComponent); }

Result<std::string> unescape(std::string_view s, bool query) {
  return unescapeMode(s, query ? Mode::QueryComponent : Mode::Path);
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view item = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // ";" was once a separator too; a pair holding one is ambiguous, so it is dropped.
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    std::size_t eq = item.find('=');
    auto key = unescapeMode(item.substr(0, eq), Mode::QueryComponent);
    if (!key) continue;
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    auto value = unescapeMode(rawValue, Mode::QueryComponent);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  // Lexical processing as in Plan 9's cleanname: always rooted, so ".." at the root stays
  // at the root.
  std::string out = "/";
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1) {
        out.resize(out.rfind('/', out.size() - 1));
        if (out.empty()) out = "/";
      }
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out += seg;
  }
  return out;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    std::string text = "address ";
    text += hostport;
    text += ": ";
    text += why;
    return Error{std::move(text)};
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace kestrane::net
