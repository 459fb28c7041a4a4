// Proxy choice from HTTP_PROXY/NO_PROXY, the path join of the reverse proxy, and the
// hop-by-hop header removal.

#include <gtest/gtest.h>

#include "net/reverse_proxy.hpp"
#include "net/transport.hpp"

namespace kestrane::net {
namespace {

TEST(ProxyConfig, NoProxyMatching) {
  struct Case {
    std::string_view noProxy, hostport;
    bool want;  // true: through the proxy
  };
  const Case cases[] = {
      {"", "daemon.example:2375", true},
      // Local destinations never use the proxy, whatever NO_PROXY says.
      {"", "localhost:2375", false},
      {"", "LocalHost:2375", false},
      {"", "127.0.0.1:2375", false},
      {"", "127.9.8.7:2375", false},
      {"", "[::1]:2375", false},
      {"*", "daemon.example:2375", false},
      {" * ", "10.0.0.1:2375", false},
      // A host name matches itself and its subdomains, at a label boundary only.
      {"example", "daemon.example:2375", false},
      {"daemon.example", "daemon.example:2375", false},
      {"daemon.example", "a.daemon.example:2375", false},
      {"daemon.example", "otherdaemon.example:2375", true},
      // ".x" and "*.x" leave x itself to the proxy.
      {".daemon.example", "daemon.example:2375", true},
      {".daemon.example", "a.daemon.example:2375", false},
      {"*.daemon.example", "daemon.example:2375", true},
      {"*.daemon.example", "a.daemon.example:2375", false},
      {"Daemon.Example", "daemon.example:2375", false},
      // Lists: blanks and empty items are ignored.
      {"foo.test, ,daemon.example", "daemon.example:2375", false},
      {"foo.test,bar.test", "daemon.example:2375", true},
      // Ports narrow a rule.
      {"daemon.example:2375", "daemon.example:2375", false},
      {"daemon.example:2376", "daemon.example:2375", true},
      // Addresses, with or without port, and ranges.
      {"10.0.0.1", "10.0.0.1:2375", false},
      {"10.0.0.1", "10.0.0.2:2375", true},
      {"10.0.0.1:2375", "10.0.0.1:2375", false},
      {"10.0.0.1:80", "10.0.0.1:2375", true},
      {"10.0.0.0/8", "10.20.30.40:2375", false},
      {"10.0.0.0/8", "11.0.0.1:2375", true},
      {"192.168.1.0/25", "192.168.1.200:2375", true},
      {"fd00::/8", "[fd12::1]:2375", false},
      {"[fd12::1]:2375", "[fd12::1]:2375", false},
      {"fd12::1", "[fd12::2]:2375", true},
      // A range says nothing about names.
      {"10.0.0.0/8", "daemon.example:2375", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + std::string(c.hostport));
    ProxyConfig config("http://proxy.test:3128", c.noProxy);
    EXPECT_EQ(config.useProxy(c.hostport), c.want);
    auto chosen = config.proxyFor(c.hostport);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen != nullptr, c.want);
  }
}

TEST(ProxyConfig, ProxyValues) {
  struct Case {
    std::string_view value;
    std::string wantHost;  // "" : no proxy
    bool wantError;
  };
  const Case cases[] = {
      {"", "", false},
      {"http://proxy.test:3128", "proxy.test:3128", false},
      {"http://user:pw@proxy.test", "proxy.test", false},
      // Without a scheme the value is taken as an http proxy's address.
      {"proxy.test:3128", "proxy.test:3128", false},
      {"socks5://proxy.test:1080", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyConfig config(c.value, "");
    auto chosen = config.proxyFor("daemon.example:2375");
    ASSERT_EQ(chosen.has_error(), c.wantError);
    if (c.wantError) continue;
    if (c.wantHost.empty()) {
      EXPECT_EQ(*chosen, nullptr);
    } else {
      ASSERT_NE(*chosen, nullptr);
      EXPECT_EQ((*chosen)->host, c.wantHost);
    }
  }
}

TEST(ReverseProxy, SingleJoiningSlash) {
  struct Case {
    std::string_view a, b, want;
  };
  const Case cases[] = {
      {"", "/containers/json", "/containers/json"},
      {"/p", "/containers/json", "/p/containers/json"},
      {"/p/", "/containers/json", "/p/containers/json"},
      {"/p", "containers/json", "/p/containers/json"},
      {"/p/", "containers/json", "/p/containers/json"},
      {"/p/", "/", "/p/"},
      {"", "", "/"},
      // Only the seam is touched.
      {"/p//", "//x", "/p///x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
  }
}

TEST(ReverseProxy, RemovesExactlyTheHopByHopHeaders) {
  Headers h;
  for (auto name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
                    "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.add(name, "x");
    h.add(name, "y");
  }
  h.add("connection", "X-Listed");
  h.add("X-Listed", "stays");  // named inside Connection, yet kept
  h.add("Content-Type", "application/json");
  h.add("X-Forwarded-For", "10.0.0.1");
  removeHopByHopHeaders(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get("X-Listed"), "stays");
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  EXPECT_EQ(h.get("X-Forwarded-For"), "10.0.0.1");
}

}  // namespace
}  // namespace kestrane::net
