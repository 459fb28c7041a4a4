// The settings document at /settings, as the UI receives it.

#include <gtest/gtest.h>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

using harness::ServerProcess;
using harness::TempDir;

namespace {

// Each case starts a fresh server with its options and reads the same document twice, once with a
// query string, which must change nothing. The body is compared byte for byte, so field order,
// null for an option that was not given, and the closing newline all count.
TEST(Settings, DocumentForTheOptions) {
  TempDir dir;
  // An empty ordinary file stands at the socket path; nothing listens there, so the document has
  // to come without any daemon answering.
  dir.write("docker.sock", "");
  std::string host = "unix://" + dir.path() + "/docker.sock";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view body;
  };
  const Case cases[] = {
      {"no options", {}, "{\"swarm\":false,\"hiddenLabels\":null,\"registries\":null}\n"},
      {"swarm and one label",
       {"--swarm", "-l", "a=b"},
       "{\"swarm\":true,\"hiddenLabels\":[{\"name\":\"a\",\"value\":\"b\"}],\"registries\":null}\n"},
      {"lists keep command-line order and split at the first =",
       {"-r", "x=1", "--registries=y=2=3", "-l", "=v", "-l", "n="},
       "{\"swarm\":false,\"hiddenLabels\":[{\"name\":\"\",\"value\":\"v\"},{\"name\":\"n\",\"value\":\"\"}],"
       "\"registries\":[{\"name\":\"x\",\"value\":\"1\"},{\"name\":\"y\",\"value\":\"2=3\"}]}\n"},
      {"html characters, quotes and controls are escaped",
       {"-l", "k=<a&b>\"\\\t"},
       "{\"swarm\":false,\"hiddenLabels\":[{\"name\":\"k\",\"value\":\"\\u003ca\\u0026b\\u003e\\\"\\\\\\t\"}],"
       "\"registries\":null}\n"},
      {"invalid UTF-8 and line separators",
       {"-l", "k=\xff\xe2\x80\xa8"},
       "{\"swarm\":false,\"hiddenLabels\":[{\"name\":\"k\",\"value\":\"\\ufffd\\u2028\"}],\"registries\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), {"--host", host});
    ServerProcess s(args);
    for (std::string_view target : {"/settings", "/settings?any=thing"}) {
      auto r = harness::get(s.port(), target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

}  // namespace
