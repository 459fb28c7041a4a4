// The assembled server: route table answers, start-up order and start-up failures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

using harness::ServerProcess;
using harness::TempDir;

namespace {

// Any existing file passes the start-up check of a unix endpoint.
struct FakeSocket {
  // Declared before path, whose initializer calls dir.path(); members are built in the order of
  // declaration. The directory and the file in it last as long as this object, so it has to
  // outlive the server's start.
  TempDir dir;
  std::string path = dir.path() + "/docker.sock";
  // An empty regular file on which nothing listens. That is enough for tests that do not need an
  // answer from a daemon.
  FakeSocket() { dir.write("docker.sock", ""); }
  std::string endpoint() const { return "unix://" + path; }
};

TEST(Routes, RedirectsAndExactPatterns) {
  FakeSocket sock;
  ServerProcess s({"--host", sock.endpoint()});
  // Written while the server is already running but before the first request, so that the start
  // page case has a file to be served.
  s.assets().write("index.html", "<html>start</html>");
  struct Case {
    std::string_view name, target;
    int status;
    std::string_view location;
  };
  // Two kinds of redirect are told apart by the query: adding the slash to /dockerapi drops it,
  // while cleaning a path keeps it. /settings and /ws/exec match exactly, so with a trailing slash
  // they end in a 404 from the file handler.
  const Case cases[] = {
      {"subtree without its slash", "/dockerapi", 301, "/dockerapi/"},
      {"query is not carried to the subtree", "/dockerapi?x=1", 301, "/dockerapi/"},
      {"dot-dot is cleaned, query kept", "/a/../settings?x=1", 301, "/settings?x=1"},
      {"doubled slashes", "//settings", 301, "/settings"},
      {"trailing slash survives cleaning", "/x/./y/", 301, "/x/y/"},
      {"settings with a query", "/settings?x=1", 200, ""},
      {"settings with a trailing slash falls to the files", "/settings/", 404, ""},
      {"exec path with a slash falls to the files", "/ws/exec/", 404, ""},
      {"start page", "/", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = harness::get(s.port(), c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Checked for each case, so an answer that is no redirect must not carry a Location either.
    EXPECT_EQ(r->header("Location"), c.location);
  }
}

TEST(Routes, AsteriskTargetIs400) {
  FakeSocket sock;
  ServerProcess s({"--host", sock.endpoint()});
  // Written out by hand because the target "*" is not a path. The request does not ask for the
  // connection to close, and HTTP/1.1 keeps it open by default, so the close checked below is the
  // server's own decision.
  std::string raw = harness::sendRaw(s.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = harness::parseResponse(raw);
  ASSERT_TRUE(r) << raw;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
}

TEST(Routes, HeadReadInPiecesIsReadAsAWhole) {
  // The head arrives in two reads, split just after the request line and one field; its
  // third line is no field. Read whole it is refused, and read in pieces it must be too: the
  // line after the break is no request line of its own.
  FakeSocket sock;
  ServerProcess s({"--host", sock.endpoint()});
  const std::string head = "GET / HTTP/1.0\r\nConnection: keep\r\nGET /settings HTTP/1.0\r\n\r\n";
  // The cut falls inside the third line, just after its "GET". The first two lines take 16 and 18
  // bytes, so that line starts at 34 and the first piece is 37 bytes long.
  const std::size_t cut = head.find("GET /settings") + 3;
  for (bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "in pieces" : "whole");
    harness::HttpConnection c(s.port());
    if (pieces) {
      ASSERT_TRUE(c.send(head.substr(0, cut)));
      // Gives the server time to read the first piece by itself. Without the pause both could
      // arrive in one read, and the case would be no different from the whole one.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(c.send(head.substr(cut)));
    } else {
      ASSERT_TRUE(c.send(head));
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

TEST(Routes, ConnectIsNotRedirected) {
  FakeSocket sock;
  ServerProcess s({"--host", sock.endpoint()});
  // The same path sent with GET is answered by a redirect to /settings, as the table of redirects
  // above shows; here only the method differs.
  std::string raw = harness::sendRaw(s.port(), "CONNECT /a/../settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = harness::parseResponse(raw);
  ASSERT_TRUE(r) << raw;
  // Only the redirect is ruled out; which other status is sent is left open.
  EXPECT_NE(r->status, 301);
}

TEST(Routes, ManyConnectionsAtOnce) {
  FakeSocket sock;
  ServerProcess s({"--host", sock.endpoint()});
  std::vector<std::unique_ptr<harness::HttpConnection>> conns;
  // All 200 are opened before any request is sent, so the server has to hold them idle together.
  // Serving them strictly one after another would leave the first request, sent on the newest
  // connection, without an answer.
  for (int i = 0; i < 200; ++i) conns.push_back(std::make_unique<harness::HttpConnection>(s.port()));
  // Each connection is served on its own: answer them in reverse order of opening.
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    ASSERT_TRUE((*it)->send(harness::buildRequest("GET", "/settings", s.port())));
    auto r = (*it)->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Startup, FailuresInOrder) {
  TempDir data;
  FakeSocket sock;
  int busyPort = harness::freePort();
  // The want field is a fragment of the log text. keyWritten tells whether start-up got as far as
  // creating the key file before it failed, which shows where in the order the failure came.
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string want;
    bool keyWritten;
  };
  const Case cases[] = {
      {"endpoint is no URL, before TLS files are read",
       {"--host", ":nope", "--tlsverify", "--tlscert", "/missing/cert.pem"}, "parse :nope: missing protocol scheme", false},
      {"scheme not served", {"--host", "/var/run/docker.sock"}, "Bad Docker enpoint: /var/run/docker.sock. Only unix:// and tcp:// are supported.", false},
      {"scheme in capitals is still checked", {"--host", "HTTP://x"}, "Bad Docker enpoint: http://x. Only unix:// and tcp:// are supported.", false},
      {"socket missing", {"--host", "unix:///nonexistent/docker.sock"}, "Unix socket /nonexistent/docker.sock does not exist", false},
      {"no slash after the colon leaves an empty path", {"--host", "unix:var/run/docker.sock"}, "Unix socket  does not exist", false},
      {"listener fails after the key is made", {"--host", sock.endpoint(), "--bind", "bad-address"}, "listen tcp bad-address", true},
  };
  (void)busyPort;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data directory for each case, so that a key file found afterwards can only come from
    // this run.
    TempDir d;
    auto args = c.args;
    args.push_back("--data");
    args.push_back(d.path());
    auto r = harness::runBinary(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // One log line: local "YYYY/MM/DD HH:MM:SS " then the text.
    std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n$)");
    // Where the key is made, its own log line may come first, so the demand for exactly one line
    // holds just for the earlier failures. The dot does not match a newline, so a second line
    // would break the match.
    if (!c.keyWritten) {
      EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    }
    EXPECT_EQ(std::filesystem::exists(d.path() + "/authKey.dat"), c.keyWritten);
  }
}

TEST(Startup, PortInUseEndsWithStatus1) {
  FakeSocket sock;
  ServerProcess first({"--host", sock.endpoint()});
  TempDir d;
  // Binds to the exact address the first server holds. The first one must stay alive until this
  // run has ended, or the port would be free again.
  auto r = harness::runBinary({"--host", sock.endpoint(), "--bind", "127.0.0.1:" + std::to_string(first.port()),
                               "--data", d.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(d.path() + "/authKey.dat"));
}

// A port that is no decimal number in 0-65535 ends start-up with the listener's error, after
// the key is made; the reason names the port, never the host.
TEST(Startup, BadBindPortEndsWithTheListenersError) {
  FakeSocket sock;
  struct Case {
    std::string_view name, bind, line;
  };
  // The reason depends on the form of the text: digits alone that exceed 65535 are an invalid
  // port, even when they are too many for 64 bits, while any other character, a minus sign
  // included, makes it an unknown port.
  const Case cases[] = {
      {"above the range", "127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"one past the top, all interfaces", ":65536", "listen tcp :65536: invalid port"},
      {"more digits than any number holds", "127.0.0.1:184467440737095516160", "listen tcp 127.0.0.1:184467440737095516160: invalid port"},
      {"a letter", "127.0.0.1:x", "listen tcp 127.0.0.1:x: unknown port"},
      {"a letter O among digits", "127.0.0.1:9O00", "listen tcp 127.0.0.1:9O00: unknown port"},
      {"a letter, all interfaces", ":x", "listen tcp :x: unknown port"},
      {"a sign", "127.0.0.1:-1", "listen tcp 127.0.0.1:-1: unknown port"},
  };
  // Picks the last log line and captures what follows the time stamp, so a line about the key
  // before it does no harm. The captured text is compared as a whole, which would reveal an added
  // host or detail.
  const std::regex lastLine(R"((?:^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto r = harness::runBinary({"--host", sock.endpoint(), "--bind", std::string(c.bind), "--data", d.path()});
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, lastLine)) << r.err;
    EXPECT_EQ(m[1].str(), c.line);
    EXPECT_TRUE(std::filesystem::exists(d.path() + "/authKey.dat"));
  }
}

// The edges of the range, and an empty port, which means any free one.
TEST(Startup, BindPortEdgesAreAccepted) {
  FakeSocket sock;
  // A loopback address of its own for the fixed port, so that no other test's server can hold
  // it (all of 127.0.0.0/8 is loopback).
  std::string own = "127.0." + std::to_string(1 + ::getpid() % 250) + ".9";
  struct Case {
    std::string name, bind;
    int port;  // 0: any
  };
  // The third octet is derived from the process id and stays within 1 to 250: pid 1234 gives 1234
  // % 250 = 234, so 127.0.235.9. Tests running side by side thus seldom share an address for the
  // fixed ports.
  const Case cases[] = {
      {"zero", "127.0.0.1:0", 0},
      {"empty", "127.0.0.1:", 0},
      {"the top", own + ":65535", 65535},
      {"a service name", own + ":http-alt", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is looked up in the system's services list; without that entry the case has no port
    // to expect and is left out.
    if (c.bind.ends_with(":http-alt") && ::getservbyname("http-alt", "tcp") == nullptr) continue;  // no services list
    ServerProcess s({"--host", sock.endpoint(), "--bind", c.bind});
    // For an expected 0 the system chooses the port, so only the next check applies: the port
    // reported must be the real one and not the 0 that was asked for.
    if (c.port != 0) EXPECT_EQ(s.port(), c.port);
    EXPECT_NE(s.port(), 0);
    std::string host = c.bind.substr(0, c.bind.rfind(':'));
    auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // A successful connect shows that the server listens on the very address and port it was
    // given, not just that it reports the port.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.bind;
    ::close(fd);
  }
}

TEST(Startup, TlsFilesIgnoredWhenTlsIsOff) {
  FakeSocket sock;
  // Both files are absent and --tlsverify is not given. Opening either one would fail, so a server
  // that starts and answers has left them alone.
  ServerProcess s({"--host", sock.endpoint(), "--tlscacert", "/missing/ca.pem", "--tlscert", "/missing/c.pem"});
  auto r = harness::get(s.port(), "/settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // No start-up log line beyond the key's.
  std::string err = s.stderrText();
  EXPECT_EQ(err.find("missing"), std::string::npos) << err;
}

}  // namespace
