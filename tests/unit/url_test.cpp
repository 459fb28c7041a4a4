/*
 * Checks URL parsing, printing, escaping, query lookup, path cleaning and host/port splitting
 * against fixed inputs. Most tests loop over a local table whose first field also serves as the
 * trace label, so a failure names its row. Two parsers are covered: parseUrl for general
 * references and parseRequestUri for request targets, and the last tests hold them against each
 * other where they must agree. Errors are compared by their full text, so rewording a message in
 * the parser breaks these rows. The tests share no state and can run in any order.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

// One parse and its expected parts. path and fragment are expected unescaped, while rawQuery is
// expected as it was written.
struct ParseCase {
  std::string_view in;
  std::string_view scheme, opaque, host, path, rawQuery, fragment;
  std::string_view str;  // what string() re-assembles
};

TEST(Url, ParsesParts) {
  // string() is not simply the parts glued together. "/a%2Fb" and "/a/b" both have the path
  // "/a/b", yet the first must print with its %2F, so the written form has to survive parsing. A
  // written form that is not valid, such as "/a b", is replaced by an escaped one, "/a%20b". In
  // the same way "/p?" has an empty rawQuery but keeps its question mark.
  const ParseCase cases[] = {
      {"unix:///var/run/docker.sock", "unix", "", "", "/var/run/docker.sock", "", "",
       "unix:///var/run/docker.sock"},
      // The scheme is folded to lower case; nothing else is.
      {"UNIX:///X", "unix", "", "", "/X", "", "", "unix:///X"},
      // Two slashes only: the first segment is the authority.
      {"unix://var/run/docker.sock", "unix", "", "var", "/run/docker.sock", "", "",
       "unix://var/run/docker.sock"},
      // No slash after the colon: opaque, the path stays empty.
      {"unix:var/run/docker.sock", "unix", "var/run/docker.sock", "", "", "", "",
       "unix:var/run/docker.sock"},
      // No scheme: a bare path prints as itself.
      {"/bare/path", "", "", "", "/bare/path", "", "", "/bare/path"},
      {"relative/p", "", "", "", "relative/p", "", "", "relative/p"},
      {"tcp://127.0.0.1:2375/p?q=1", "tcp", "", "127.0.0.1:2375", "/p", "q=1", "",
       "tcp://127.0.0.1:2375/p?q=1"},
      {"tcp://[::1]:2375", "tcp", "", "[::1]:2375", "", "", "", "tcp://[::1]:2375"},
      {"http://h/a%2Fb", "http", "", "h", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h/a b", "http", "", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://h/p?", "http", "", "h", "/p", "", "", "http://h/p?"},
      {"http://h/p#frag%20x", "http", "", "h", "/p", "", "frag x", "http://h/p#frag%20x"},
      {"http://h/p?a=1?b", "http", "", "h", "/p", "a=1?b", "", "http://h/p?a=1?b"},
      // One slash after the scheme: no authority, and none is invented on output.
      {"http:/p", "http", "", "", "/p", "", "", "http:/p"},
      {"", "", "", "", "", "", "", ""},
      {"mailto:x@y", "mailto", "x@y", "", "", "", "", "mailto:x@y"},
      {"//h/p", "", "", "h", "/p", "", "", "//h/p"},
      {"tcp://h:", "tcp", "", "h:", "", "", "", "tcp://h:"},
      // A path that unescapes to "//..." with no authority, printed from the path (the
      // space makes the written form unusable): as it is, the first segment would read
      // back as a host, so "/." goes in front.
      {"/%2Fh:1/p q", "", "", "", "//h:1/p q", "", "", "/.//h:1/p%20q"},
      {"http:/%2Fh/p q", "http", "", "", "//h/p q", "", "", "http:/.//h/p%20q"},
      {"http:///%2Fh q", "http", "", "", "//h q", "", "", "http:////h%20q"},
      {"/%2Fh:1/p", "", "", "", "//h:1/p", "", "", "/%2Fh:1/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    // A fatal check, because the lines below dereference the result. It leaves the whole test, so
    // the rows after a failing one are not run.
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->string(), c.str);
  }
}

TEST(Url, Userinfo) {
  // The password contains an escaped "@". Splitting has to happen on the escaped text: unescaped
  // first, "p@ss@h:1" would offer two places to cut off the host.
  auto u = parseUrl("http://us%20er:p%40ss@h:1/");
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->userinfo, "us er:p@ss");
  EXPECT_EQ(u->username, "us er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "h:1");
  // Printing escapes the space and the "@" inside the userinfo again but leaves the separating ":"
  // plain, so the result parses back to the same parts.
  EXPECT_EQ(u->string(), "http://us%20er:p%40ss@h:1/");

  // Only userinfo and its flag are set here, not username or password: string() must be able to
  // print the credentials from these two alone.
  Url byHand;
  byHand.scheme = "tcp";
  byHand.host = "h";
  byHand.hasUserinfo = true;
  byHand.userinfo = "a b:c";
  EXPECT_EQ(byHand.string(), "tcp://a%20b:c@h");
}

TEST(Url, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  // An empty want means the input is accepted. The colon rule concerns the first path segment
  // only: "a/b:c" passes because its colon follows a slash, while "1a:b" fails because a scheme
  // cannot start with a digit, which leaves "1a:b" as a path. In a host even a well-formed escape
  // such as %41 is refused.
  const Case cases[] = {
      {":x", "parse :x: missing protocol scheme"},
      {"a:b/c:d", ""},  // a scheme, so no colon rule: accepted
      {"a/b:c", ""},
      {"ab:c/d", ""},
      {"1a:b", "parse 1a:b: first path segment in URL cannot contain colon"},
      {"/p%zz", "parse /p%zz: invalid URL escape \"%zz\""},
      {"/p%4", "parse /p%4: invalid URL escape \"%4\""},
      {"tcp://h:x/", "parse tcp://h:x/: invalid port \":x\" after host"},
      {"tcp://[::1:2375", "parse tcp://[::1:2375: missing ']' in host"},
      {"tcp://h%41/", "parse tcp://h%41/: invalid URL escape \"%41\""},
      {"tcp://a b/", "parse tcp://a b/: invalid character \" \" in host name"},
      {"http://h/\x01", "parse http://h/\x01: net/url: invalid control character in URL"},
      {"http://a^b@h/", "parse http://a^b@h/: net/url: invalid userinfo"},
      // A fragment error names the whole input.
      {"/p#%zz", "parse /p#%zz: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(u) << u.error().text;
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text, c.want);
    }
  }
}

TEST(Url, RequestUri) {
  struct Case {
    std::string_view in, path, requestUri, err;
  };
  // A request target has no fragment, so the "#" of "/p#x" belongs to the path and goes out as
  // %23. Apart from "*", a target without a scheme must start with a slash, hence the refusal of
  // "a/b".
  const Case cases[] = {
      {"*", "*", "*", ""},
      {"/a/b?x=1", "/a/b", "/a/b?x=1", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb", ""},
      // "//" without a scheme is a path in a request, not an authority.
      {"//x/y", "//x/y", "//x/y", ""},
      {"http://h/p?q", "/p", "/p?q", ""},
      {"/p#x", "/p#x", "/p%23x", ""},
      {"", "", "", "parse : empty url"},
      {"a/b", "", "", "parse a/b: invalid URI for request"},
      {"/%zz", "", "", "parse /%zz: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseRequestUri(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text, c.err);
      // A refused target holds no value, so the checks below must not reach it.
      continue;
    }
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->requestUri(), c.requestUri);
  }
}

TEST(Url, EscapedPathKeepsValidRawFormOnly) {
  // The written form differs from the default escaping in two ways: it escapes ";", which a path
  // may carry plain, and leaves "!" plain, which the escaper would turn into %21. Either one shows
  // which form was printed.
  auto u = parseUrl("/a%2Fb/c%3Bd!");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/a/b/c;d!");
  EXPECT_EQ(u->escapedPath(), "/a%2Fb/c%3Bd!");
  // Once the path is changed (as a prefix strip does), the raw form no longer fits it.
  u->path = "/b/c;d!";
  // Now the default escaping applies: ";" stays and "!" becomes %21. The stale raw form is
  // detected by comparison with path, so code that changes path need not clear it.
  EXPECT_EQ(u->escapedPath(), "/b/c;d%21");
  EXPECT_EQ(u->requestUri(), "/b/c;d%21");
  Url empty;
  // An empty path still yields "/", since a request line cannot carry an empty target.
  EXPECT_EQ(empty.requestUri(), "/");
}

TEST(Url, Escaping) {
  struct Case {
    std::string_view in, path, segment, query;
  };
  // The three escapers differ in two points. A path keeps "/" and "$&+,:;=@" as they are, while a
  // segment and a query value escape them, so that data cannot be read as a separator. A space
  // becomes "+" in a query only and %20 elsewhere. Text beyond ASCII is escaped byte by byte, so a
  // two-byte character gives two escapes.
  const Case cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
      {"/a b/", "/a%20b/", "%2Fa%20b%2F", "%2Fa+b%2F"},
      {"$&+,:;=@", "$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "%24%26%2B%2C%3A%3B%3D%40"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePath(c.in), c.path);
    EXPECT_EQ(escapeSegment(c.in), c.segment);
    EXPECT_EQ(escapeQuery(c.in), c.query);
  }
}

TEST(Url, Unescape) {
  // The flag decides whether "+" means a space, as it does in a query; in a path it is an ordinary
  // character and must stay.
  EXPECT_EQ(unescape("a%2Fb+c", false).value(), "a/b+c");
  EXPECT_EQ(unescape("a%2fb+c", true).value(), "a/b c");
  EXPECT_EQ(unescape("%e2%82%ac", false).value(), "\xE2\x82\xAC");
  auto bad = unescape("ab%g1", true);
  ASSERT_FALSE(bad);
  // The message quotes the bad escape alone, from its percent sign on, and not the text before it.
  EXPECT_EQ(bad.error().text, "invalid URL escape \"%g1\"");
  EXPECT_FALSE(unescape("%", false));
}

TEST(Url, Query) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Order and duplicates are kept, which a map would lose. A key without "=" gets an empty value,
  // and an empty key is still a pair.
  EXPECT_EQ(parseQuery("a=1&b=x+y&a=2&c&=v&d=%2F"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", ""}, {"", "v"}, {"d", "/"}}));
  // Bad escapes and ";" make a pair malformed; the others survive.
  EXPECT_EQ(parseQuery("a=%zz&b=1;c=2&&d=4"), (Pairs{{"d", "4"}}));
  EXPECT_TRUE(parseQuery("").empty());

  struct Case {
    std::string_view raw, key, want;
  };
  // The first well-formed pair with the exact key wins: "idx" does not match "id", and the
  // malformed "id=%zz" is passed over in favour of "id=ok". A missing key and an empty value both
  // give "", so a caller cannot tell them apart.
  const Case cases[] = {
      {"id=abc123", "id", "abc123"},
      {"id=first&id=second", "id", "first"},
      {"x=1&id=a%20b+c", "id", "a b c"},
      {"idx=1", "id", ""},
      {"", "id", ""},
      {"id", "id", ""},
      {"id=%zz&id=ok", "id", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(queryValue(c.raw, c.key), c.want);
  }
}

TEST(Url, CleanPath) {
  struct Case {
    std::string_view in, want;
  };
  // The result is always rooted, and ".." at the root stays there: "/a/b/../../.." climbs to "/"
  // after two steps and the third changes nothing. Only an element that is exactly ".." climbs, so
  // "..a" is an ordinary name. A trailing slash is dropped except for the root itself.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/../b", "/b"},
      {"abc", "/abc"},
      {"//a//b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../d", "/a/b/d"},
      {"/..a/b..", "/..a/b.."},
      {"/./", "/"},
      {".", "/"},
      {"/a/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Url, HostnameAndPort) {
  struct Case {
    std::string_view host, hostname, port;
  };
  // Colons inside brackets belong to the address, so "[::1]" has no port. The brackets themselves
  // are not part of the hostname.
  const Case cases[] = {
      {"127.0.0.1:2375", "127.0.0.1", "2375"},
      {"[::1]:2375", "::1", "2375"},
      {"[::1]", "::1", ""},
      {"example.com", "example.com", ""},
      {"h:", "h", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Url u;
    u.host = std::string(c.host);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
  }
}

TEST(Url, SplitHostPort) {
  struct Case {
    std::string_view in, host, port, err;
  };
  // Stricter than Url::port(): a missing colon is an error here, though an empty port after one,
  // as in "h:", is accepted. An IPv6 address needs its brackets, because in "::1:80" nothing marks
  // where the port begins. The zone in "%eth0" is passed through and not treated as an escape.
  const Case cases[] = {
      {"h:80", "h", "80", ""},
      {":9000", "", "9000", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

}  // namespace
}  // namespace kestrane::net

// Request targets take a shortcut for plain paths; it must agree with the general parser.
TEST(ParseRequestUri, ShortcutAgreesWithTheGeneralParser) {
  // Only targets that both parsers read alike belong in this list. One starting with "//" or
  // containing "#" would differ by design, as the general parser sees an authority or a fragment
  // there.
  const char* targets[] = {
      "/",
      "/containers/json",
      "/containers/json?all=1&filters=%7B%7D",
      "/a/b/c.html?",
      "/images/a%2Fb/json",  // escaped slash: the raw path is kept
      "/x%20y",
      "/dir/../file",
      "/~user/a-b_c.d",
      "/a;b=c",
      "/%zz",  // bad escape: both refuse
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto fast = kestrane::net::parseRequestUri(t);
    auto full = kestrane::net::parseUrl(t);
    ASSERT_EQ(fast.has_value(), full.has_value());
    // Both refused, as the check above has established, so there are no parts to compare.
    if (!fast) continue;
    EXPECT_EQ(fast->path, full->path);
    // path alone would not reveal a lost escape: "/images/a%2Fb/json" and "/images/a/b/json"
    // unescape to the same text.
    EXPECT_EQ(fast->rawPath, full->rawPath);
    EXPECT_EQ(fast->rawQuery, full->rawQuery);
    // For "/a/b/c.html?" rawQuery is empty either way, so the bare question mark needs a check of
    // its own.
    EXPECT_EQ(fast->forceQuery, full->forceQuery);
    EXPECT_EQ(fast->escapedPath(), full->escapedPath());
    EXPECT_EQ(fast->requestUri(), full->requestUri());
  }
}

// As a request target, "//x" is a path, not an authority.
TEST(ParseRequestUri, DoubleSlashIsAPath) {
  auto u = kestrane::net::parseRequestUri("//double?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "//double");
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->rawQuery, "q");
}
