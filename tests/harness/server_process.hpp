#pragma once
// Starts the real kestrane binary for a test and stops it again; temp dirs and free ports.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parent directories).
  void write(const std::string& rel, std::string_view content) const;

 private:
  std::string path_;
};

// Path of the binary under test (KESTRANE_BINARY from the environment or the build).
std::string binaryPath();

// A TCP port on 127.0.0.1 that nobody uses right now, outside the range the system picks
// ports from, so that no server or connection started later takes it by chance.
int freePort();

// True when a process's log holds a report of a sanitizer (address, leak, thread or
// undefined behaviour).
bool hasSanitizerReport(std::string_view log);

// The TCP port that process pid listens on, found through its own descriptors: 0 while it
// has no listening socket.
int listeningPort(pid_t pid);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal / timed out
  std::string out;
  std::string err;
};

// Runs the binary to completion (for help, version and start-up failures). A sanitizer
// report in its log fails the calling test.
RunResult runBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& argv0 = "");

struct ServerOptions {
  // Extra environment for the child.
  std::map<std::string, std::string> env;
  // Wait until the port accepts connections (false: for processes expected to fail).
  bool waitReady = true;
};

// A running server. Unless the arguments name them, it gets --bind 127.0.0.1:0, --assets
// <temp dir> and --data <temp dir>. It is ready once it listens itself, and port() is the
// port it took. Stopped with TERM, then KILL, when destroyed; a sanitizer report in its log
// then fails the test that owns it, with the log shown.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args, ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port the server listens on; 0 when it was started without waiting for it.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& assetsDir() const { return assets_; }
  const std::string& dataDir() const { return data_; }
  TempDir& assets() { return assetsTmp_; }

  // Everything the server wrote to stderr so far.
  std::string stderrText();
  // Waits until stderr holds `needle`.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running();
  // Waits for the process to end; its exit status, or -1.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Open descriptors of the process (from /proc).
  int openFds() const;
  // Resident memory in KiB (VmRSS).
  long rssKiB() const;
  // Ends the process (TERM, then KILL) and checks its log for sanitizer reports.
  void stop();

 private:
  void drain();
  TempDir assetsTmp_;
  TempDir dataTmp_;
  std::string assets_;
  std::string data_;
  int port_ = 0;
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  int status_ = -1;
  bool exited_ = false;
  bool checked_ = false;
};

// Open descriptors of any process (from /proc); -1 when it cannot be read.
int openFdsOf(pid_t pid);

}  // namespace harness
