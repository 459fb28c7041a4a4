#pragma once
// URL parsing and escaping with the generic syntax: scheme, authority after "//", path,
// query after "?", fragment after "#".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.hpp"

namespace kestrane::net {

struct Url {
  std::string scheme;    // folded to lower case
  std::string opaque;    // "mailto:x": everything after the scheme when it does not start with "/"
  std::string userinfo;  // decoded "user:password", empty when absent
  bool hasUserinfo = false;
  std::string username;  // decoded parts of userinfo, split at its first ":"
  std::string password;
  bool hasPassword = false;
  bool omitHost = false;  // "scheme:/path": no "//" was written, so none is printed
  std::string host;      // "host", "host:port", "[::1]:port"
  std::string path;      // percent-decoded
  std::string rawPath;   // the path as written, kept only when it differs from escape(path)
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;  // the query as written, without "?"
  std::string fragment;  // decoded
  std::string rawFragment;

  // Back to the empty URL, the strings' storage kept up to kKeptStorage bytes each.
  void clear();
  static constexpr std::size_t kKeptStorage = 4096;

  // The path in escaped form: rawPath when it is a valid encoding of path, else escape(path).
  std::string escapedPath() const;
  // Escaped path (or "/" when empty) plus "?" and rawQuery when rawQuery is not empty;
  // the opaque part instead of the path when there is one.
  std::string requestUri() const;
  // The URL re-assembled in escaped form: "scheme://host/path?query#fragment".
  std::string string() const;
  // Host without the port, brackets of an IPv6 literal removed.
  std::string hostname() const;
  // Port after the last ":" of host, "" when none.
  std::string port() const;
};

// Parses an absolute or relative URL. The error text is "parse <input>: <reason>", for
// instance "parse :x: missing protocol scheme". An empty input yields an empty Url.
Result<Url> parseUrl(std::string_view input);

// Parses a request-target of an HTTP request: "*", an absolute path with query, or an
// absolute URL. No fragment is allowed.
Result<Url> parseRequestUri(std::string_view input);
// The common request-target, an absolute path of plain bytes with an optional query, into u
// (left as it was for the parts such a target lacks). False for any other target, which
// parseRequestUri then handles.
bool assignPlainRequestUri(Url& u, std::string_view input);

// Percent-encoding for one path segment: every byte except ALPHA, DIGIT, "-", ".", "_", "~"
// becomes %XX (upper-case hex).
std::string escapeSegment(std::string_view s);
// Standard escaping of a whole path: letters, digits, "-._~", "/" and "$&+,:;=@" stay as
// they are, every other byte becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);
// True when escapePath(path) would return path as it is.
bool pathEscapesUnchanged(std::string_view path);
// Escaping of one query key or value: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string escapeQuery(std::string_view s);
// Decodes %XX escapes; query mode also turns "+" into a blank. Fails on a malformed escape.
Result<std::string> unescape(std::string_view s, bool query);

// Parses "a=1&b=2" into ordered pairs, form-decoded; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// First value of key in rawQuery, form-decoded; "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Lexical clean-up of a slash-separated path: doubled slashes, "." and ".." removed, always
// rooted; "" becomes "/". Does not keep a trailing slash.
std::string cleanPath(std::string_view path);

// Splits "host:port" / "[v6]:port"; fails when there is no port.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

}  // namespace kestrane::net
