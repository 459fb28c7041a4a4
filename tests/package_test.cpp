// Kestrane run the way its users run it: stopped by a signal, probed by a container health
// check, completed by the shell, installed into a staging prefix, built into an image and run
// as a container against a real private daemon, and the demo script.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/dockerd.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/ws_client.hpp"

// Runs the built program, its scripts and its container image as separate processes and judges
// them from outside: by exit status, output, files left behind and connections that open or close.
// Small helpers read files, pick values out of JSON and poll ports; the tests combine them with
// the harness's servers, daemons and clients. The steps inside a test depend on each other: a
// terminal or log stream must be seen working before a signal is sent, or its end would prove
// nothing. Clean-up that must survive a failed assertion sits in destructors, because ASSERT
// macros return from the test at once. Tests that lack a tool or root stop early or skip.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::PrivateDockerd;
using harness::ServerProcess;
using harness::TempDir;

const std::string kSourceDir = KESTRANE_SOURCE_DIR;
const std::string kBuildDir = KESTRANE_BUILD_DIR;

// A file that is missing or unreadable gives an empty string, not an error. The demo test relies
// on this when it polls a log, and a comparison with expected text still fails as it should.
// Binary mode keeps the bytes exact.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Plain text search, enough for compact JSON: there must be no space around the colon, and the
// value ends at the next quote, escaped or not. A key that is absent gives an empty string.
std::string jsonString(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // Skips the opening quote, the key and the three characters between key and value. For key Id in
  // {"Id":"ab12"} the match is at 1, so the value starts at 1 + 2 + 4 = 7.
  at += key.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

// Strips the end only; leading blanks stay. Command output usually ends in a newline, which would
// spoil comparisons and container ids passed on as arguments.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits until something accepts connections on 127.0.0.1:port.
bool waitListening(int port, std::chrono::milliseconds timeout) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = harness::connectTcp(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // A refused connection on the loopback fails immediately, so without this pause the loop would
    // spin until the deadline.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The cookie and the token header that an unsafe request through the guard needs.
harness::HeaderList csrfHeaders(int port) {
  // Both values come from one response, so the cookie and the token belong together. Without a
  // response the list is empty, and the caller's request then goes out without them.
  auto r = harness::get(port, "/settings");
  if (!r) return {};
  std::string cookie = r->header("Set-Cookie");
  // Only the name=value part before the first semicolon goes back to the server; the attributes
  // after it are meant for the browser. A cookie without attributes is kept whole, since find then
  // gives npos.
  return {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"X-CSRF-Token", r->header("X-CSRF-Token")}};
}

// --- Signals -------------------------------------------------------------------------------

const std::string kUpgraded = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                              "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// A daemon whose exec start hands over a raw stream and whose followed logs never end: both
// stay open until the server lets go of them.
std::unique_ptr<FakeDaemon> endlessDaemon(const std::string& path) {
  return FakeDaemon::unixSocket(path, [](FakeConn& c) {
    auto req = c.readRequest();
    if (!req) return;
    // An exec start is told apart by its path; whatever else is asked gets the log answer below.
    if (req->target.find("/start") != std::string::npos) {
      c.send(kUpgraded + "$ ");
    } else {
      // One chunk of 5 bytes, "tick" and its newline, without the zero-length chunk that would end
      // the body. The reader therefore sees data and a response that is still in progress.
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ntick\n\r\n");
    }
    // Holds the connection open after the first bytes. The limit of 30 seconds is far above the
    // time the test grants the server to exit, so an end seen there is not the daemon's doing.
    c.waitPeerClosed(30s);
  });
}

TEST(Signals, StopTheServerAtOnceWithStatusZeroAndCutItsConnections) {
  // Each signal gets a fresh daemon and server, because the process is gone after the first one.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    auto daemon = endlessDaemon(dir.path() + "/d.sock");
    ServerProcess server({"--host", daemon->endpoint()});

    harness::WsClient terminal(server.port());
    auto answer = terminal.handshake("/ws/exec?id=abc");
    ASSERT_TRUE(answer && answer->status == 101) << terminal.rawHead();
    // Reading the prompt proves that bytes already flow from the daemon to the terminal, so the
    // signal meets a relay at work and not one still being set up.
    EXPECT_EQ(terminal.readText(2), "$ ");

    harness::HttpConnection logs(server.port());
    ASSERT_TRUE(logs.send(harness::buildRequest("GET", "/dockerapi/containers/x/logs?follow=1", server.port())));
    auto head = logs.readHead();
    ASSERT_TRUE(head && head->status == 200);
    EXPECT_NE(logs.readSome().find("tick"), std::string::npos);
    // One connection carries the exec stream and the other the logs. Both must be open at the
    // daemon now, or the later wait for zero could succeed without anything having been cut.
    ASSERT_TRUE(daemon->waitOpen(2));

    // Taken before the signal is sent, so that the measured time covers its delivery as well as
    // the exit.
    auto sent = Clock::now();
    ASSERT_EQ(::kill(server.pid(), sig), 0);
    // The wait is longer than the limit checked next: a server that stops late but properly is
    // reported as slow, and its status is still known.
    EXPECT_EQ(server.waitExit(5s), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
    // The browser's connections and the daemon's end with the process.
    EXPECT_TRUE(terminal.closedByPeer(1s));
    EXPECT_TRUE(logs.closedByPeer(1s));
    EXPECT_TRUE(daemon->waitOpen(0, 2s));
  }
}

// --- Health probe --------------------------------------------------------------------------

TEST(HealthProbe, AnswersWhetherTheServerServes) {
  TempDir dir;
  dir.write("docker.sock", "");  // any file passes the start-up check of a unix endpoint
  ServerProcess server({"--host", "unix://" + dir.path() + "/docker.sock"});
  const std::string port = std::to_string(server.port());
  // A port that nobody is expected to listen on, for the case where the probe must be refused.
  const std::string idle = std::to_string(harness::freePort());
  // The log field is a fragment to be found in stderr. An empty one is stricter: the probe must
  // then print nothing there at all.
  struct Case {
    std::string name, bind;
    int status;
    std::string log;
  };
  const Case cases[] = {
      {"host and port", "127.0.0.1:" + port, 0, ""},
      {"all interfaces means the loopback", ":" + port, 0, ""},
      {"nobody listens", "127.0.0.1:" + idle, 1, "health: dial tcp 127.0.0.1:" + idle + ": connect: connection refused"},
      {"no port", "127.0.0.1", 1, "health: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe is a second run of the same binary, which finds the server through the bind
    // address alone. A bare ":port" names all interfaces, which is no address to dial, so it has
    // to reach the server on the loopback.
    auto r = harness::runBinary({"--healthcheck", "--bind", c.bind});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.log.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  }
  // Being probed, even by runs that fail, must not bring the server down.
  EXPECT_TRUE(server.running());
}

// --- Shell completion ----------------------------------------------------------------------

// The completions bash offers for a command line, the cursor in its last word.
std::string bashCompletes(const std::string& script, const std::vector<std::string>& words) {
  // Does by hand what bash does on Tab: it fills COMP_WORDS, calls the function and prints
  // COMPREPLY joined by spaces. Words are put in single quotes, so they may be empty but must not
  // hold a single quote themselves.
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  // COMP_CWORD counts from 0, so {bin, "--ho"} gives 1, the word being typed. The list needs at
  // least one word, or the subtraction would wrap around.
  std::string cmd = "source " + script + "\nCOMP_WORDS=(" + array + ")\nCOMP_CWORD=" +
                    std::to_string(words.size() - 1) + "\n_kestrane\necho \"${COMPREPLY[*]}\"\n";
  auto r = harness::runCommand({"bash", "--norc", "-c", cmd});
  EXPECT_EQ(r.status, 0) << r.err;
  return trim(r.out);
}

TEST(Completion, BashAndZshOfferTheVisibleOptions) {
  TempDir dir;
  // An absolute path, so that the command word names the binary whatever directory the shell works
  // in.
  const std::string bin = fs::absolute(harness::binaryPath());
  const std::string binDir = fs::path(bin).parent_path();
  auto script = harness::runBinary({"--completion-script-bash"});
  ASSERT_EQ(script.status, 0);
  dir.write("kestrane.bash", script.out);
  const std::string path = dir.path() + "/kestrane.bash";

  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  };
  // The expected text is the whole list in order, so an extra offer fails too. "--tlsc" fits
  // --tlscacert and --tlscert but not --tlskey; after --swarm nothing else visible begins with
  // "--s", hence the empty answer. The "=" stands as a word of its own because bash splits the
  // line there.
  const Case cases[] = {
      {"a prefix", {bin, "--ho"}, "--host"},
      {"two fit", {bin, "--tlsc"}, "--tlscacert --tlscert"},
      {"a given option is not offered again", {bin, "--swarm", "--s"}, ""},
      {"a list option may come again", {bin, "-l", "a=b", "--hi"}, "--hide-label"},
      {"an option's value is left to the shell", {bin, "--host", ""}, ""},
      {"a value after = too", {bin, "--bind", "=", ""}, ""},
      {"hidden options are not offered", {bin, "--completion"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bashCompletes(path, c.words), c.want);
  }
  // Everything visible, in the order of the help text.
  EXPECT_EQ(bashCompletes(path, {bin, ""}),
            "--help --version --host --bind --assets --data --tlsverify --tlscacert --tlscert --tlskey --swarm "
            "--hide-label --registries");

  // zsh: the script registers itself when sourced and offers what the binary lists.
  if (harness::runCommand({"sh", "-c", "command -v zsh"}).status != 0) {
    std::cout << "zsh is not installed; its completion is not tried\n";
    return;
  }
  auto zsh = harness::runBinary({"--completion-script-zsh"});
  ASSERT_EQ(zsh.status, 0);
  dir.write("_kestrane", zsh.out);
  std::string cmd = "compdef() { print -r -- \"compdef $*\" }\ncompadd() { print -r -- \"compadd $*\" }\n"
                    "_files() { print files }\nsource " + dir.path() + "/_kestrane\n"
                    "words=(" + bin + " --ho)\nCURRENT=2\n_kestrane\n"
                    "words=(" + bin + " --host '')\nCURRENT=3\n_kestrane\n";
  auto r = harness::runCommand({"zsh", "-f", "-c", cmd});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for each step: the registration on sourcing, the single option that fits "--ho", and
  // the fall-back to file names for an option's value.
  EXPECT_EQ(r.out, "compdef _kestrane kestrane\ncompadd -- --host\nfiles\n");
}

// --- Installation --------------------------------------------------------------------------

TEST(Install, StagesTheUsualTreeAndAUnitThatParses) {
  TempDir stage;
  // DESTDIR is put in front of the prefix, so files land in the staging directory under /usr while
  // paths written into them still say /usr. Nothing on the real system is touched.
  auto inst = harness::runCommand({"cmake", "--install", kBuildDir, "--prefix", "/usr"}, {{"DESTDIR", stage.path()}});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  const std::string usr = stage.path() + "/usr";

  struct stat st{};
  ASSERT_EQ(::stat((usr + "/bin/kestrane").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::exists(usr + "/share/kestrane/index.html"));
  // The interface's package files serve its set-up and do not belong in the served tree.
  EXPECT_FALSE(fs::exists(usr + "/share/kestrane/node_modules"));
  EXPECT_FALSE(fs::exists(usr + "/share/kestrane/package.json"));
  // The manual page and the completions are the binary's own output.
  EXPECT_EQ(readFile(usr + "/share/man/man1/kestrane.1"), harness::runBinary({"--help-man"}).out);
  EXPECT_EQ(readFile(usr + "/share/bash-completion/completions/kestrane"),
            harness::runBinary({"--completion-script-bash"}).out);
  EXPECT_EQ(readFile(usr + "/share/zsh/vendor-completions/_kestrane"),
            harness::runBinary({"--completion-script-zsh"}).out);
  EXPECT_NE(readFile(usr + "/lib/sysusers.d/kestrane.conf").find("u kestrane "), std::string::npos);

  const std::string unit = readFile(usr + "/lib/systemd/system/kestrane.service");
  // The newlines on both sides make each entry match a complete line, so a commented-out key or a
  // longer value does not count.
  for (const char* line :
       {"\nUser=kestrane\n", "\nSupplementaryGroups=docker\n", "\nStateDirectory=kestrane\n",
        "\nExecStart=/usr/bin/kestrane --bind 127.0.0.1:9000 --assets /usr/share/kestrane --data /var/lib/kestrane\n",
        "\nWantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << " missing from\n" << unit;

  if (harness::runCommand({"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    std::cout << "systemd-analyze is not installed; the unit is not verified\n";
    return;
  }
  // Verified where the staged binary is, since verify checks that ExecStart's program exists;
  // any warning (an unknown key, a bad value) counts as a failure.
  TempDir check;
  // The equals sign limits the change to a value that starts with the program's path, as
  // ExecStart's does. The edited copy goes to a separate directory, and the staged unit stays as
  // installed.
  std::string copy = std::regex_replace(unit, std::regex("=/usr/bin/kestrane"), "=" + usr + "/bin/kestrane");
  check.write("kestrane.service", copy);
  // The check of manual pages is switched off, since the page is installed only in the staging
  // tree.
  auto verify = harness::runCommand({"systemd-analyze", "verify", "--man=no", check.path() + "/kestrane.service"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

// --- Container image -----------------------------------------------------------------------

// One JSON value of `docker inspect --format`.
std::string inspect(PrivateDockerd& d, const std::string& what, const std::string& format) {
  // Works for images and containers alike. A failure is recorded but does not stop the test; the
  // caller then compares whatever was printed.
  auto r = d.cli({"inspect", "--format", format, what});
  EXPECT_EQ(r.status, 0) << r.err;
  return trim(r.out);
}

TEST(Image, BuildsFromScratchAndServesAsAContainer) {
  KESTRANE_NEED_DOCKERD(d);
  ASSERT_FALSE(d.image().empty());
  // The build script is not told this tag, so the text must agree with the one it gives the image.
  const std::string tag = "kestrane:1.5.0";
  // The UI's files are taken as they are: placing its third-party code is the set-up's job,
  // not to be redone under the feet of other tests.
  auto built = harness::runCommand({kSourceDir + "/packaging/image.sh", "--binary", harness::binaryPath(), "--no-ui-vendor"},
                                   {{"DOCKER_HOST", d.unixEndpoint()}, {"DOCKER", harness::dockerCliPath()},
                                    {"DOCKER_CONFIG", d.dir()}},
                                   120s);
  // The environment points the script at the private daemon, so the image is built there and the
  // machine's own daemon is left alone.
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::cout << trim(built.err) << "\n";

  EXPECT_EQ(inspect(d, tag, "{{.Config.User}}"), "10001:10001");
  // The CMD form with separate words runs the binary directly; a form that needs a shell would not
  // work in an image without one.
  EXPECT_EQ(inspect(d, tag, "{{json .Config.Healthcheck.Test}}"), R"(["CMD","/kestrane","--healthcheck"])");
  EXPECT_EQ(inspect(d, tag, "{{json .Config.Volumes}}"), R"({"/data":{}})");
  EXPECT_EQ(inspect(d, tag, "{{json .Config.ExposedPorts}}"), R"({"9000/tcp":{}})");

  // The group that owns the socket differs between machines, so it is read here and passed to
  // --group-add. The image's unprivileged user needs it to open the mounted socket.
  struct stat sock{};
  ASSERT_EQ(::stat(d.socketPath().c_str(), &sock), 0);
  const int port = harness::freePort();
  // The way the README runs it: the daemon's socket mounted, its group added to the user.
  auto run = d.cli({"run", "-d", "--network", "host", "-v", d.socketPath() + ":/var/run/docker.sock", "--group-add",
                    std::to_string(sock.st_gid), "-e", "ASAN_OPTIONS=detect_leaks=0", tag, "--bind",
                    "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(run.status, 0) << run.err;
  // With -d, docker run prints the full container id, which later serves as a name for commands
  // and as text to look for in the list.
  const std::string server = trim(run.out);
  // Removes the container when the test ends, also when an assertion returns early. It holds a
  // reference to the daemon and so must not outlive it.
  struct Remove {
    PrivateDockerd& d;
    std::string id;
    ~Remove() { d.cli({"rm", "-f", id}); }
  } removeServer{d, server};
  // docker run -d returns once the container has started, which can be before the server listens.
  // On failure the container's log is shown.
  ASSERT_TRUE(waitListening(port, 10s)) << d.cli({"logs", server}).err;

  auto settings = harness::get(port, "/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  EXPECT_EQ(settings->body, "{\"swarm\":false,\"hiddenLabels\":null,\"registries\":null}\n");
  auto start = harness::get(port, "/");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  EXPECT_EQ(start->body, readFile(kSourceDir + "/ui/index.html"));

  // A relayed call lists the server's own container.
  auto listed = harness::get(port, "/dockerapi/containers/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find(server), std::string::npos) << listed->body;

  // A terminal into another container.
  std::string box = d.createContainer({"sleep", "300"});
  ASSERT_FALSE(box.empty());
  ASSERT_EQ(d.cli({"start", box}).status, 0);
  // Creating an exec is an unsafe request, so the cookie and token have to be fetched first and
  // sent along.
  auto auth = csrfHeaders(port);
  auth.emplace_back("Content-Type", "application/json");
  auto created = harness::request(port, "POST", "/dockerapi/containers/" + box + "/exec", auth,
                                  R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"Tty":true,"Cmd":["sh"]})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  harness::WsClient terminal(port);
  auto answer = terminal.handshake("/ws/exec?id=" + jsonString(created->body, "Id"));
  ASSERT_TRUE(answer && answer->status == 101) << terminal.rawHead();
  // The terminal echoes the typed line with its two quotes in it, while the shell joins the
  // halves. Finding "term-ok" therefore proves that the command ran and not just that the input
  // came back.
  ASSERT_TRUE(terminal.sendText("echo te''rm-ok\n"));
  std::string seen;
  // Output may arrive split over several frames, so it is gathered and searched as a whole. A read
  // that brings nothing within its second is tried again until the ten seconds are over.
  for (auto deadline = Clock::now() + 10s; seen.find("term-ok") == std::string::npos && Clock::now() < deadline;) {
    if (auto f = terminal.readFrame(1s)) seen += f->payload;
  }
  EXPECT_NE(seen.find("term-ok"), std::string::npos) << seen;

  // The health check runs the binary itself, without a shell.
  auto healthy = d.cli({"exec", server, "/kestrane", "--healthcheck", "--bind", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(healthy.status, 0) << healthy.err;

  // A tcp:// endpoint by host name: the image's name lookup works.
  const int byNamePort = harness::freePort();
  // This container gets no socket mount, so an answer to the ping can come only over TCP, after
  // localhost has been resolved inside the image.
  auto byName = d.cli({"run", "-d", "--network", "host", "-e", "ASAN_OPTIONS=detect_leaks=0", tag, "--bind",
                       "127.0.0.1:" + std::to_string(byNamePort), "--host",
                       "tcp://localhost:" + std::to_string(d.tcpPort())});
  ASSERT_EQ(byName.status, 0) << byName.err;
  Remove removeByName{d, trim(byName.out)};
  ASSERT_TRUE(waitListening(byNamePort, 10s));
  auto ping = harness::get(byNamePort, "/dockerapi/_ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "OK");

  // As process 1 the server still stops on the runtime's SIGTERM, at once and cleanly, and
  // its terminal is cut.
  auto stopAt = Clock::now();
  // For process 1 the kernel does not apply a signal's default action, so the server must handle
  // SIGTERM itself. Otherwise docker stop waits out its grace period, 10 seconds by default, and
  // kills it, which would break both the time limit and the exit code 0.
  auto stopped = d.cli({"stop", server});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(Clock::now() - stopAt, 5s);
  EXPECT_EQ(inspect(d, server, "{{.State.ExitCode}}"), "0");
  EXPECT_TRUE(terminal.closedByPeer(2s));
  // The harness checks the logs of the servers it starts; this one ran in the container.
  auto log = d.cli({"logs", server});
  EXPECT_FALSE(harness::hasSanitizerReport(log.out + log.err)) << log.out << log.err;
}

// --- Demo ----------------------------------------------------------------------------------

TEST(Demo, ServesAPrivateDaemonAndRemovesItAllOnCtrlC) {
  if (::geteuid() != 0) {
    // Where a daemon is demanded, a missing privilege is a failure, so that such a run cannot pass
    // by skipping.
    if (harness::dockerdRequired()) FAIL() << "the demo's dockerd needs root";
    GTEST_SKIP() << "the demo's dockerd needs root";
  }
  TempDir out;
  const std::string logPath = out.path() + "/demo.log";
  const int port = harness::freePort();
  // A session of its own, so that a Ctrl-C can be sent to its process group as a terminal would.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added: output must be opened on 1 before 2 is made a
  // copy of it. Both streams then go to one file, which the test reads while the script runs.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // As leader of a new session the script also leads a new process group whose id is its pid,
  // which is what makes kill(-pid) below reach the group and not the test itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string script = kSourceDir + "/scripts/demo.sh";
  std::vector<std::string> envS;
  for (char** e = environ; *e != nullptr; ++e) envS.emplace_back(*e);
  envS.push_back("KESTRANE_DEMO_PORT=" + std::to_string(port));
  envS.push_back("KESTRANE_BINARY=" + harness::binaryPath());
  envS.push_back("DOCKER=" + harness::dockerCliPath());
  // These pointers lead into the strings of envS, so that list must be complete before the first
  // one is taken; adding to it later could move the strings.
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {script.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so 0 is the only success.
  ASSERT_EQ(posix_spawn(&pid, script.c_str(), &fa, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Covers an early return by a failed assertion: it interrupts the group and waits, so that no
  // demo outlives the test. Once the test has collected the process, done is set, since the pid
  // may by then belong to another process.
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      ::kill(-pid, SIGINT);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid};

  const std::string ready = "serves the demo daemon at http://127.0.0.1:" + std::to_string(port) + "/";
  std::string log;
  for (auto deadline = Clock::now() + 90s; log.find(ready) == std::string::npos && Clock::now() < deadline;) {
    int status = 0;
    // With WNOHANG a result of 0 means the script is still running. If it ended early, the test
    // stops here with the log and does not wait out the 90 seconds.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << readFile(logPath);
    std::this_thread::sleep_for(100ms);
    log = readFile(logPath);
  }
  ASSERT_NE(log.find(ready), std::string::npos) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("private Docker daemon in (/tmp/kdemo\\.\\w+)"))) << log;
  // The script makes up the directory's name, so it is learned from the log, for example
  // /tmp/kdemo.a1B2c3. It is needed to find the pid file and to check the removal.
  const std::string dir = m[1];

  auto listed = harness::get(port, "/dockerapi/containers/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find("\"/kestrane-demo\""), std::string::npos) << listed->body;
  EXPECT_NE(listed->body.find("\"State\":\"running\""), std::string::npos) << listed->body;
  // Must be read before the interrupt, because the directory that holds it is expected to vanish.
  const std::string dockerdPid = trim(readFile(dir + "/docker.pid"));
  ASSERT_FALSE(dockerdPid.empty());

  // The negative pid addresses the whole group, as Ctrl-C in a terminal does, so children in the
  // group receive the signal as well as the script.
  ASSERT_EQ(::kill(-pid, SIGINT), 0);
  int status = -1;
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reap.done = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reap.done) << readFile(logPath);
  // The script has to exit by itself with 0; being killed by the signal would make WIFEXITED
  // false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(logPath);
  EXPECT_FALSE(fs::exists(dir)) << dir;
  // Signal 0 delivers nothing and only asks whether the process exists. The test runs as root
  // here, so a failure means that it is gone and not that permission is lacking.
  EXPECT_NE(::kill(std::stoi(dockerdPid), 0), 0) << "dockerd " << dockerdPid << " still runs";
  EXPECT_FALSE(waitListening(port, 100ms));
}

}  // namespace
