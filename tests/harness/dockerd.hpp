#pragma once
// A real, private Docker daemon for tests: its own temp dir, sockets, data root and test image,
// started on first use and stopped with everything it made.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/http_client.hpp"

namespace harness {

struct CommandResult {
  int status = -1;  // exit status, or -1 when killed by a signal, timed out or not started
  std::string out;
  std::string err;
};

// Runs a program (looked up in PATH when `argv[0]` has no slash) to completion with stdin on
// /dev/null; `env` is added to this process's environment. Killed when the timeout passes.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The docker CLI binary the tests use: $KESTRANE_DOCKER_CLI, else /usr/bin/docker (the one
// that comes with the daemon's package), else "docker" from PATH.
std::string dockerCliPath();

// Runs the docker CLI with a private, empty client configuration. The caller names the daemon
// (through "-H ..." or DOCKER_HOST in `env`); DOCKER_HOST and DOCKER_CONTEXT of the caller's
// environment are not inherited.
CommandResult runDockerCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// True when KESTRANE_REQUIRE_DOCKERD=1: a daemon that cannot start fails the test instead of
// skipping it (set in CI, where the daemon is installed).
bool dockerdRequired();

// One dockerd process with its own temp dir DIR (/tmp/kd.XXXXXX), listening on
// unix://DIR/docker.sock and, when asked, on a TCP port of 127.0.0.1 (plain, or with
// --tlsverify when the three TLS files are given). Containers run with networking off.
// Two instances never share a data root, exec root or pid file, so both may run at once.
class PrivateDockerd {
 public:
  struct Options {
    // Also listen on tcp://127.0.0.1:<free port>.
    bool tcp = true;
    // When all three are set, the TCP host requires TLS with a client certificate signed by
    // the CA (the Unix socket stays plain, so the harness itself can always reach the daemon).
    std::string tlsCaCert;
    std::string tlsCert;
    std::string tlsKey;
    // Longest wait for the daemon to answer.
    std::chrono::seconds startTimeout{60};
  };

  // The daemon shared by every test of this process (Unix socket and plain TCP), started on
  // the first call and stopped when the process exits. Check ok() before using it.
  static PrivateDockerd& shared();

  // Starts a daemon of its own (e.g. a TLS one); stopped in the destructor. Check ok().
  explicit PrivateDockerd(Options options);
  ~PrivateDockerd();
  PrivateDockerd(const PrivateDockerd&) = delete;
  PrivateDockerd& operator=(const PrivateDockerd&) = delete;

  // True when the daemon answered; otherwise error() says why (with the tail of its log).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& dir() const { return dir_; }
  std::string socketPath() const { return dir_ + "/docker.sock"; }
  // "unix://" + socketPath(), as given to the server's --host.
  std::string unixEndpoint() const { return "unix://" + socketPath(); }
  // The TCP port on 127.0.0.1, 0 without a TCP host.
  int tcpPort() const { return tcpPort_; }
  bool tls() const { return tls_; }
  pid_t pid() const { return pid_; }

  // Runs the docker CLI against this daemon's Unix socket.
  CommandResult cli(const std::vector<std::string>& args) const;

  // One request straight to the daemon's Unix socket ("Connection: close"); nullopt when the
  // socket does not answer with a complete response.
  std::optional<HttpResponse> request(std::string_view method, std::string_view target, std::string_view body = {},
                                      const HeaderList& headers = {}) const;

  // Name of the test image (busybox with the usual applet links), imported on first use;
  // "" (and a test failure) when the import fails.
  std::string image();

  // `docker create --network none [createArgs] <image> cmd...`: the new container's full id,
  // removed again at stop(). "" (and a test failure) when the CLI refuses.
  std::string createContainer(const std::vector<std::string>& cmd, const std::vector<std::string>& createArgs = {});
  // Forgets a container that the test removed itself.
  void forgetContainer(const std::string& id);
  // Removes (forcibly) every container made through createContainer.
  void removeContainers();

  // The last lines of the daemon's log.
  std::string logTail(std::size_t lines = 40) const;

  // Stops the daemon (TERM, then KILL after a grace period) and removes DIR. Idempotent.
  void stop();

 private:
  void start(const Options& options);
  bool waitReady(std::chrono::seconds timeout);
  std::string dir_;
  std::string error_;
  std::string image_;
  std::vector<std::string> containers_;
  pid_t pid_ = -1;
  int tcpPort_ = 0;
  bool tls_ = false;
};

// Every "Id" of a JSON listing (containers/json, images/json).
std::set<std::string> idsOf(const std::string& json);
// The non-empty lines of a text, sorted (for comparing CLI listings).
std::vector<std::string> sortedLines(const std::string& text);
// Reads from the connection into `seen` until `needle` has arrived (true) or the time is up.
bool readUntil(HttpConnection& conn, std::string& seen, std::string_view needle, std::chrono::milliseconds timeout);

}  // namespace harness

// Skips the test (fails it when KESTRANE_REQUIRE_DOCKERD=1) unless the daemon `d` runs.
#define KESTRANE_CHECK_DOCKERD(d)                            \
  if (!(d).ok()) {                                           \
    if (::harness::dockerdRequired()) FAIL() << (d).error(); \
    GTEST_SKIP() << (d).error();                             \
  }

// Gives `var` the shared private daemon, or skips/fails as KESTRANE_CHECK_DOCKERD does.
#define KESTRANE_NEED_DOCKERD(var)                                     \
  ::harness::PrivateDockerd& var = ::harness::PrivateDockerd::shared(); \
  KESTRANE_CHECK_DOCKERD(var)
