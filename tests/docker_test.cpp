// Kestrane relaying to a real, private Docker daemon: listings, errors, live streams, large
// bodies and the docker CLI itself, each checked against the daemon's own answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/dockerd.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using harness::idsOf;
using harness::PrivateDockerd;
using harness::readUntil;
using harness::sortedLines;
using harness::ServerProcess;

// A private daemon and a server relaying to its Unix socket.
class DockerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = &PrivateDockerd::shared();
    KESTRANE_CHECK_DOCKERD(*d_);
    ASSERT_FALSE(d_->image().empty());
  }
  void TearDown() override {
    if (d_ != nullptr && d_->ok()) d_->removeContainers();
  }
  void startServer(harness::ServerOptions options = {}) {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--host", d_->unixEndpoint()}, options);
  }
  int port() const { return server_->port(); }

  PrivateDockerd* d_ = nullptr;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(DockerRelay, ImageRunsWithoutNetwork) {
  auto r = d_->cli({"run", "--rm", "--network", "none", d_->image(), "sh", "-c", "echo hello; ls /sys/class/net"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the loopback interface exists in a container without a network.
  EXPECT_EQ(r.out, "hello\nlo\n");
}

TEST_F(DockerRelay, ListsTheSameContainersAsTheDaemon) {
  std::string a = d_->createContainer({"true"});
  std::string b = d_->createContainer({"sleep", "30"});
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(d_->cli({"start", b}).status, 0);
  startServer();

  auto relayed = harness::get(port(), "/dockerapi/containers/json?all=1");
  auto direct = d_->request("GET", "/containers/json?all=1");
  ASSERT_TRUE(relayed && direct);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->header("Content-Type"), "application/json");
  auto ids = idsOf(relayed->body);
  EXPECT_EQ(ids, idsOf(direct->body));
  EXPECT_TRUE(ids.count(a) == 1 && ids.count(b) == 1) << relayed->body;
}

TEST_F(DockerRelay, MissingContainerKeepsTheDaemonsStatusAndMessage) {
  startServer();
  auto relayed = harness::get(port(), "/dockerapi/containers/kestrane-missing/json");
  auto direct = d_->request("GET", "/containers/kestrane-missing/json");
  ASSERT_TRUE(relayed && direct);
  EXPECT_EQ(direct->status, 404);
  EXPECT_EQ(relayed->status, 404);
  EXPECT_EQ(relayed->body, direct->body);
  EXPECT_NE(relayed->body.find("No such container: kestrane-missing"), std::string::npos) << relayed->body;
}

TEST_F(DockerRelay, FollowedLogsArriveAsTheyArePrinted) {
  std::string id = d_->createContainer({"sh", "-c", "for i in 1 2 3; do echo line$i; sleep 1; done"});
  ASSERT_FALSE(id.empty());
  startServer();
  ASSERT_EQ(d_->cli({"start", id}).status, 0);

  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/containers/" + id + "/logs?follow=1&stdout=1", port())));
  auto head = conn.readHead(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string seen;
  ASSERT_TRUE(readUntil(conn, seen, "line1", 10s)) << seen;
  // line3 is printed two seconds after line1: a relay that buffers would hand both at once.
  EXPECT_EQ(seen.find("line3"), std::string::npos) << "the log came in one piece";
  EXPECT_TRUE(readUntil(conn, seen, "line3", 15s)) << seen;
  EXPECT_NE(seen.find("line2"), std::string::npos);
}

TEST_F(DockerRelay, EventsArriveWhileTheStreamIsOpen) {
  // The first container's event is replayed (since=), which shows that the daemon is
  // subscribed; the second one's is live.
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) - 1s;
  std::string first = d_->createContainer({"true"});
  ASSERT_FALSE(first.empty());
  startServer();
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events?since=" + std::to_string(since.count()), port())));
  auto head = conn.readHead(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string seen;
  ASSERT_TRUE(readUntil(conn, seen, first, 10s)) << seen;

  std::string second = d_->createContainer({"true"});
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(readUntil(conn, seen, second, 10s)) << seen;
  EXPECT_NE(seen.find("\"create\""), std::string::npos) << seen;
}

TEST_F(DockerRelay, EventStreamHeadArrivesBeforeAnyEvent) {
  // The daemon answers /events with its head at once; nothing happens after that, so the
  // browser must have the head without waiting for an event.
  startServer();
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events", port())));
  auto head = conn.readHead(3s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/json");
}

TEST_F(DockerRelay, LargeExportStreamsIntactInBoundedMemory) {
  // 64 MiB of random bytes in the container's file system, so the export is larger still.
  std::string id = d_->createContainer({"sh", "-c", "head -c 67108864 /dev/urandom > /big"});
  ASSERT_FALSE(id.empty());
  auto run = d_->cli({"start", "-a", id});
  ASSERT_EQ(run.status, 0) << run.err;

  // The sanitizer's quarantine would otherwise hold on to every freed buffer.
  harness::ServerOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8";
  startServer(options);

  auto direct = d_->request("GET", "/containers/" + id + "/export");
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->status, 200);
  ASSERT_GT(direct->body.size(), 64u << 20);

  long baseline = server_->rssKiB();
  std::atomic<long> peak{baseline};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), server_->rssKiB());
      std::this_thread::sleep_for(10ms);
    }
  });

  int fd = harness::connectTcp(port());
  ASSERT_GE(fd, 0);
  std::string raw;
  if (harness::sendAll(fd, harness::buildRequest("GET", "/dockerapi/containers/" + id + "/export", port(),
                                                 {{"Connection", "close"}}))) {
    char buf[1 << 16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
    // A reader that stops for a while: the relay must stop reading from the daemon too,
    // not pull the rest of the export into memory.
    std::this_thread::sleep_for(1500ms);
    raw += harness::readUntilClose(fd, 60s);
  }
  ::close(fd);
  done = true;
  sampler.join();

  auto relayed = harness::parseResponse(raw);
  ASSERT_TRUE(relayed) << "incomplete response, " << raw.size() << " bytes";
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->body.size(), direct->body.size());
  EXPECT_TRUE(relayed->body == direct->body) << "the relayed export differs from the daemon's";
  EXPECT_LT(peak - baseline, 32 * 1024) << "resident memory grew from " << baseline << " KiB to " << peak << " KiB";
}

// The docker CLI itself, pointed at the relay's prefix, sees what it sees on the socket.
TEST_F(DockerRelay, DockerCliThroughTheRelayMatchesTheDaemon) {
  std::string id = d_->createContainer({"echo", "hi"}, {"--label", "kestrane.test=cli"});
  ASSERT_FALSE(id.empty());
  startServer();
  std::map<std::string, std::string> viaRelay{{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(port()) + "/dockerapi"}};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool sortLines;  // listings whose order is not part of the answer
  };
  const std::vector<Case> cases = {
      {"ps", {"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Image}} {{.Labels}}"}, true},
      {"images", {"images", "--no-trunc", "--format", "{{.ID}} {{.Repository}}:{{.Tag}}"}, true},
      {"inspect", {"inspect", id}, false},
      {"server version", {"version", "--format", "{{.Server.Version}} {{.Server.APIVersion}}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relayed = harness::runDockerCli(c.args, viaRelay);
    auto direct = d_->cli(c.args);
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(relayed.status, 0) << relayed.err;
    EXPECT_FALSE(direct.out.empty());
    if (c.sortLines) {
      EXPECT_EQ(sortedLines(relayed.out), sortedLines(direct.out));
    } else {
      EXPECT_EQ(relayed.out, direct.out);
    }
  }
}

}  // namespace
