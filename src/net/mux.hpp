#pragma once
// The route table: matches request paths against exact and subtree patterns, and the small
// handlers that go with it (prefix stripping, redirects, not-found).
//
// Match order:
//   1. The request target "*" is answered 400 (with "Connection: close" for HTTP/1.1).
//   2. Except for CONNECT, a path that is not in clean form is redirected (301) to its clean
//      form, query kept; a trailing slash survives the cleaning.
//   3. A path P for which only the subtree pattern "P/" is mounted is redirected (301) to "P/",
//      query dropped.
//   4. An exact pattern ("/settings") matches that path only.
//   5. Otherwise the longest subtree pattern ("/dockerapi/", "/") that prefixes the path wins.
//   6. Nothing matches: 404 "404 page not found".
// Only the path is looked at, never the method or the host.

#include <map>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace kestrane::net {

class ServeMux final : public Handler {
 public:
  // A pattern ending in "/" mounts a subtree; any other pattern one exact path.
  void handle(std::string pattern, HandlerPtr handler);
  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override;

 private:
  const Handler* match(std::string_view path) const;
  asio::awaitable<void> serveMatched(ResponseWriter& w, Request& r) const;
  // A path that is not clean, or that names a subtree without its slash, gets 301.
  asio::awaitable<void> redirectToClean(ResponseWriter& w, Request& r) const;
  // A subtree is mounted at path + "/".
  bool hasSubtreeAt(std::string_view path) const;
  std::map<std::string, HandlerPtr, std::less<>> exact_;
  std::map<std::string, HandlerPtr, std::less<>> subtree_;
};

// Hands requests on with `prefix` removed from the path; a path without it gets 404.
HandlerPtr stripPrefix(std::string prefix, HandlerPtr inner);

// Sets Location (resolved against the request path when relative) and the status; GET and
// HEAD get a short HTML body naming the target.
asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string location, int status);

// 404 "404 page not found".
asio::awaitable<void> notFound(ResponseWriter& w);

// The clean form of a request path: rooted, no "//", "." or "..", trailing slash kept.
std::string cleanRequestPath(std::string_view path);

// Escapes the characters HTML gives meaning to: & < > " '.
std::string htmlEscape(std::string_view s);

}  // namespace kestrane::net
