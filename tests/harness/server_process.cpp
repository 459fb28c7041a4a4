// Starts the real kestrane binary for a test and stops it again.

#include "harness/server_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// Starts the binary under test as a child process, collects what it writes through non-blocking
// pipes, and reaps it. runBinary does all of this in one call for a program that should end by
// itself. ServerProcess keeps the child running and learns its port by matching the child's socket
// descriptors against the kernel's TCP tables. Both go through spawn and readAvailable, and both
// turn a sanitizer report on stderr into a test failure. In ServerProcess, exited_ records that
// waitpid has returned the child; from then on the pid must be neither signalled nor waited for.
extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

bool hasArg(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name || a.starts_with(std::string(name) + "=")) return true;
  }
  return false;
}

// Inherited variables that extra also names are left out before extra is appended. With two
// entries of one name it would be up to the child which value wins.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.contains(kv.substr(0, eq))) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

Spawned spawn(const std::string& path, const std::string& argv0, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, bool captureOut) {
  int errPipe[2];
  int outPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other children. The copies that dup2 makes at 1 and 2
  // lose the flag and so survive the exec.
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (captureOut && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (captureOut) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // A read from stdin gives end of file at once instead of waiting on the test runner's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else of the test's: a listening socket of a fake daemon made without CLOEXEC
  // would otherwise be the child's too, and be taken for its own.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // argvS owns the text that argv points into, so it must be complete before the first pointer is
  // taken: growing it later could move the strings. The same holds for envS and envp.
  std::vector<std::string> argvS;
  argvS.push_back(argv0.empty() ? path : argv0);
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envS = childEnv(env);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  Spawned s;
  // posix_spawn returns the error number instead of setting errno, so the message below is built
  // from rc.
  int rc = posix_spawn(&s.pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies by now. While the parent kept a write end open, the read end
  // would never reach end of file.
  close(errPipe[1]);
  if (captureOut) close(outPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    if (captureOut) close(outPipe[0]);
    throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  }
  s.errFd = errPipe[0];
  s.outFd = outPipe[0];
  // readAvailable reads until nothing is left and would hang on a blocking pipe whose writer is
  // still alive.
  fcntl(s.errFd, F_SETFL, O_NONBLOCK);
  if (s.outFd >= 0) fcntl(s.outFd, F_SETFL, O_NONBLOCK);
  return s;
}

// Needs a non-blocking descriptor. An empty pipe, end of file and an error all end the loop alike,
// so the caller has to learn from waitpid whether the child is gone. A negative fd is ignored,
// which lets callers drain after closing.
void readAvailable(int fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// Exit code 2 gives 2; a child ended by a signal has no exit code and gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kt.XXXXXX";
  char* p = mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overloads report through ec instead of throwing out of a destructor. The
  // iterator yields a directory before it enters it, so the chmod below has already taken effect
  // when increment opens that directory.
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// rel must be a relative path: joining an absolute one would discard path_ and write outside the
// directory. An existing file is replaced.
void TempDir::write(const std::string& rel, std::string_view content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A non-empty environment variable wins over the compiled-in path; the last fallback is relative
// to the working directory.
std::string binaryPath() {
  if (const char* b = std::getenv("KESTRANE_BINARY"); b != nullptr && *b != '\0') return b;
#ifdef KESTRANE_BINARY
  return KESTRANE_BINARY;
#else
  return "build/kestrane";
#endif
}

// Tries random ports until bind accepts one. The probe socket is closed again, so the port is not
// reserved and the caller should bind it soon.
int freePort() {
  // Below the range the system hands out to bind(0) and to connect(): a server that takes
  // its own port, or a connection, can then never land on this one by chance.
  int low = 32768;
  // The file holds the lower and upper bound, and only the lower is read. If it cannot be opened,
  // low keeps 32768, and ports are drawn from 20768 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int from = std::max(1024, low - 12000);
  // Each thread has its own randomly seeded generator, so tests running in parallel are unlikely
  // to try the same ports in the same order.
  thread_local std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = std::uniform_int_distribution<int>(from, low - 1)(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return port;
  }
  throw std::runtime_error("no free port below " + std::to_string(low));
}

bool hasSanitizerReport(std::string_view log) {
  // "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer", and
  // UBSan's "file:line: runtime error: ...".
  return log.find("Sanitizer") != std::string_view::npos || log.find("runtime error:") != std::string_view::npos;
}

// Works in two steps: collect the inodes of the sockets the process holds, then look for a
// listening entry with one of those inodes. The tables list sockets of other processes too, so the
// state alone would not do.
int listeningPort(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;  // inode numbers of the process's sockets
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    // readlink adds no terminating zero, so only the first n bytes count. A target cut off at 64
    // bytes lacks the closing bracket and is skipped below.
    ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    if (t.starts_with("socket:[") && t.ends_with("]")) sockets.insert(std::string(t.substr(8, t.size() - 9)));
  }
  ::closedir(d);
  if (sockets.empty()) return 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...; st 0A is LISTEN.
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A" || !sockets.contains(inode)) continue;
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
      return static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

RunResult runBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds timeout, const std::string& argv0) {
  Spawned s = spawn(binaryPath(), argv0, args, env, true);
  RunResult r;
  auto deadline = Clock::now() + timeout;
  int status = 0;
  bool done = false;
  // Both pipes are emptied in every round, because a child that fills one would block on its write
  // and never exit. The poll limit of 20 ms also bounds how late an exit or the deadline is
  // noticed.
  while (!done) {
    pollfd fds[2] = {{s.outFd, POLLIN, 0}, {s.errFd, POLLIN, 0}};
    ::poll(fds, 2, 20);
    readAvailable(s.outFd, r.out);
    readAvailable(s.errFd, r.err);
    pid_t w = ::waitpid(s.pid, &status, WNOHANG);
    if (w == s.pid) {
      done = true;
      r.status = decodeStatus(status);
    } else if (Clock::now() > deadline) {
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, &status, 0);
      r.status = -1;
      done = true;
    }
  }
  // The child may have written more between the last read and its end; those bytes are still in
  // the pipes.
  readAvailable(s.outFd, r.out);
  readAvailable(s.errFd, r.err);
  close(s.outFd);
  close(s.errFd);
  if (hasSanitizerReport(r.err)) ADD_FAILURE() << "sanitizer report in kestrane's log:\n" << r.err;
  return r;
}

ServerProcess::ServerProcess(std::vector<std::string> args, ServerOptions options) {
  // These name the temp directories even when the arguments send the server elsewhere.
  assets_ = assetsTmp_.path();
  data_ = dataTmp_.path();
  // The server takes a free port itself: a port picked here could be taken by another
  // test's server before this one binds it, and a check that only connects would then
  // take that server for this one.
  if (!hasArg(args, "--bind") && !hasArg(args, "-p")) {
    args.push_back("--bind");
    args.push_back("127.0.0.1:0");
  }
  if (!hasArg(args, "--assets") && !hasArg(args, "-a")) {
    args.push_back("--assets");
    args.push_back(assets_);
  }
  if (!hasArg(args, "--data") && !hasArg(args, "-d")) {
    args.push_back("--data");
    args.push_back(data_);
  }
  // stdout goes to /dev/null here, so stderr is the only pipe that has to be drained.
  Spawned s = spawn(binaryPath(), "", args, options.env, false);
  pid_ = s.pid;
  errFd_ = s.errFd;
  if (!options.waitReady) return;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // Checked before the port, so an early exit is reported at once instead of after the full 10
    // seconds. stop() drains the pipe, so err_ is complete when the message is built.
    if (!running()) {
      stop();
      throw std::runtime_error("kestrane exited during start-up: " + err_);
    }
    if (int p = listeningPort(pid_); p != 0) {
      port_ = p;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The destructor does not run for a constructor that throws.
  stop();
  throw std::runtime_error("kestrane did not listen within 10 s: " + err_);
}

ServerProcess::~ServerProcess() { stop(); }

// May be called more than once, as by a test and then the destructor: exited_, errFd_ and checked_
// each make their step happen a single time.
void ServerProcess::stop() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    // waitExit gives -1 both for a timeout and for a child ended by a signal. exited_ tells them
    // apart, so KILL goes only to a child that has not been reaped.
    if (waitExit(std::chrono::seconds(5)) == -1 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }
  // Has to come after the child's end and before the close, or the last log lines, where a
  // sanitizer reports leaks, would be lost.
  drain();
  if (errFd_ >= 0) {
    ::close(errFd_);
    errFd_ = -1;
  }
  if (!checked_ && pid_ > 0) {
    checked_ = true;
    if (hasSanitizerReport(err_)) {
      ADD_FAILURE() << "sanitizer report in the server's log:\n" << err_;
    } else if (::testing::Test::HasFailure()) {
      std::cerr << "server log:\n" << err_;
    }
  }
}

void ServerProcess::drain() { readAvailable(errFd_, err_); }

std::string ServerProcess::stderrText() {
  drain();
  return err_;
}

// Searches the whole log since the start, so a needle written before the call also counts. The log
// is looked at before the clock, so even a zero timeout checks once.
bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    drain();
    if (err_.find(needle) != std::string::npos) return true;
    if (Clock::now() > deadline) return false;
    pollfd p{errFd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

// Also reaps the child when it has ended. waitpid hands out the status only once, so it is stored
// here for waitExit.
bool ServerProcess::running() {
  if (exited_) return false;
  int status = 0;
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    exited_ = true;
    status_ = decodeStatus(status);
    return false;
  }
  return true;
}

int ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    // Keeps a server that logs while shutting down from blocking on a full pipe.
    drain();
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  return status_;
}

int ServerProcess::openFds() const { return openFdsOf(pid_); }

// Skips "." and "..". For the calling process itself, the count includes the descriptor that
// opendir holds.
int openFdsOf(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long ServerProcess::rssKiB() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtol skips the blanks after the six-character label and stops at the unit: "VmRSS:  10240
    // kB" gives 10240.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace harness
