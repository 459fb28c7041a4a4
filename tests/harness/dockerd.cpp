// A real, private Docker daemon for tests: started from plain POSIX calls, reached through the
// docker CLI and its own Unix socket, and stopped with every container, mount and file it made.
#include "harness/dockerd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/server_process.hpp"

// The functions here run child processes, and PrivateDockerd uses them to own one daemon under one
// temporary directory. start() makes that directory, forks dockerd with its socket, data, log and
// pid file inside it, and waitReady() polls until it answers. A failed start leaves its reason in
// error_, which is what ok() tests, so callers check ok() first. After that cli() passes through
// runDockerCli() and runCommand(), while request() writes HTTP to the socket directly.
// createContainer() has image() build and import the test image, then records each id for stop().
// stop() works in a fixed order: containers, daemon, leftover containerd, mounts, directory.
extern char** environ;

namespace harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kImage = "kestrane-test/busybox:latest";
// Each name becomes a link to busybox in the image's /bin, and busybox picks the applet from the
// name it was called by. A test command that is not listed here cannot be started by its bare
// name.
constexpr const char* kApplets[] = {"sh", "cat", "echo", "sleep", "ls", "env", "printf", "head", "yes", "seq", "true"};
// dockerd finds containerd, runc and docker-init through PATH; they live in sbin on Debian.
constexpr std::string_view kExtraPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string searchPath() {
  const char* p = std::getenv("PATH");
  std::string path = p != nullptr ? p : "";
  // The separator is added only after a non-empty PATH, because a leading colon would stand for
  // the current directory. The caller's own directories come first and win over the added ones.
  if (!path.empty()) path += ':';
  return path + std::string(kExtraPath);
}

// Full path of an executable, "" when there is none.
std::string findExecutable(const std::string& name) {
  // As in a shell, a name with a slash is taken as a path and never searched for.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::stringstream dirs(searchPath());
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty()) continue;
    std::string candidate = d + "/" + name;
    struct stat st{};
    // Directories can pass the X_OK test too, so a regular file is required as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// This process's environment with `env` laid over it, `drop` left out and PATH widened.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& env,
                                  const std::vector<std::string>& drop = {}) {
  // Keyed by name, so each variable appears once and the last writer wins: inherited values, then
  // the drops, then PATH, then `env`. A caller can therefore set a dropped variable such as
  // DOCKER_HOST again through `env`.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    all[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& d : drop) all.erase(d);
  all["PATH"] = searchPath();
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `v`, so `v` must stay alive and unchanged until execve has
// run. The closing null pointer marks the end of the list for execve.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A file that cannot be opened reads as "", the same as an empty one; stopByPidFile relies on this
// when there is no pid file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits for `pid` to end, up to `timeout`; true when it was reaped.
bool waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // Checked after waitpid, so even a zero timeout makes one attempt.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Undoes mount-point escaping in /proc/self/mountinfo ("\040" for a blank).
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash with fewer than three characters after it is copied as it stands. For "\134" the
    // sum is 1*64 + 3*8 + 4 = 92, a backslash; i += 3 and the loop's own step then pass all four
    // characters.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Detaches every mount below `dir`, deepest first, so that removing it cannot reach into a
// container's file system that the daemon failed to unmount.
void unmountBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field of a mountinfo line; the rest of the line is not needed.
    fields >> id >> parent >> dev >> root >> point;
    point = unescapeMount(point);
    // The added slash keeps /tmp/kd.abc from matching a sibling such as /tmp/kd.abcd.
    if (point.rfind(dir + "/", 0) == 0) points.push_back(point);
  }
  // A mount inside another one has the longer path, so sorting by length puts it ahead of its
  // parent.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

// Ends a process of ours (named by its pid file) whose command line names `dir`.
void stopByPidFile(const std::string& pidFile, const std::string& dir) {
  pid_t pid = static_cast<pid_t>(std::atoi(trim(readFile(pidFile)).c_str()));
  // A missing or unreadable number gives 0. Passing 0 or -1 to kill would signal a whole process
  // group or nearly every process, and 1 is init.
  if (pid <= 1) return;
  // The pid may have gone to an unrelated process since the file was written; only a command line
  // that mentions our directory is accepted.
  if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find(dir) == std::string::npos) return;
  ::kill(pid, SIGTERM);
  // Signal 0 only asks whether the process exists. It is polled for up to 100 * 50 ms = 5 s, since
  // containerd is dockerd's child and waitpid works only on our own.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGKILL);
}

// True when the ELF file asks for a dynamic loader: such a busybox cannot run in an empty image.
bool dynamicallyLinked(const std::string& path) {
  // Looks for the loader's path as plain text in the first 4 KiB instead of parsing the ELF
  // headers.
  std::string head = readFile(path).substr(0, 4096);
  return head.find("/lib64/ld-linux") != std::string::npos || head.find("/lib/ld-linux") != std::string::npos;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  // The status starts at -1, so each early return below reports a program that was not started.
  CommandResult result;
  if (argv.empty()) return result;
  std::string exe = findExecutable(argv[0]);
  if (exe.empty()) {
    result.err = argv[0] + ": not found";
    return result;
  }
  // execve takes non-const strings, hence the copy. The argument and environment arrays are built
  // before the fork, leaving the child with plain system calls only.
  std::vector<std::string> args = argv;
  auto envS = childEnv(env, {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"});
  auto argp = cStrings(args);
  auto envp = cStrings(envS);
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of other programs this process may start at the same time; a
  // stray write end would hold back end of file. dup2 clears the flag on the child's own copies.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(exe.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  auto deadline = Clock::now() + timeout;
  // Both pipes are polled together, because a child that fills one while we block on the other
  // would never finish.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  // Runs until both pipes reach end of file, not until the child exits: a descendant that keeps
  // stdout open holds the loop until the deadline.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll ignores. Any event leads to a read, since a hang-up
      // may come without POLLIN and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (timedOut) {
    ::kill(pid, SIGKILL);
    result.err += "\n(timed out, killed)";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timed-out or signalled child gives -1; 127 can mean that execve failed in the child.
  result.status = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string dockerCliPath() {
  // An empty variable counts as unset.
  if (const char* p = std::getenv("KESTRANE_DOCKER_CLI"); p != nullptr && *p != '\0') return p;
  if (::access("/usr/bin/docker", X_OK) == 0) return "/usr/bin/docker";
  return "docker";
}

CommandResult runDockerCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // A client configuration of its own keeps the CLI away from ~/.docker (contexts, auth);
  // the directory is removed when the process exits.
  // Never destroyed, so that the exit handler can still read it.
  static const std::string* config = [] {
    char tmpl[] = "/tmp/kdcli.XXXXXX";
    // mkdtemp writes the final name into tmpl. On failure the string stays empty, and
    // DOCKER_CONFIG is then not set below.
    auto* dir = new std::string(::mkdtemp(tmpl) != nullptr ? tmpl : "");
    if (!dir->empty()) std::atexit([] {
      std::error_code ec;
      fs::remove_all(*config, ec);
    });
    return dir;
  }();
  std::vector<std::string> argv{dockerCliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> all = env;
  // emplace does not replace an existing key, so a DOCKER_CONFIG or DOCKER_CLI_HINTS given by the
  // caller is kept.
  if (!config->empty()) all.emplace("DOCKER_CONFIG", *config);
  all.emplace("DOCKER_CLI_HINTS", "false");
  return runCommand(argv, all);
}

bool dockerdRequired() {
  const char* v = std::getenv("KESTRANE_REQUIRE_DOCKERD");
  return v != nullptr && std::string_view(v) == "1";
}

PrivateDockerd& PrivateDockerd::shared() {
  // Destroyed (and so stopped) when the process exits normally; if the process dies, the
  // daemon gets SIGTERM from the kernel (see start).
  static PrivateDockerd instance{Options{}};
  return instance;
}

PrivateDockerd::PrivateDockerd(Options options) { start(options); }

PrivateDockerd::~PrivateDockerd() { stop(); }

void PrivateDockerd::start(const Options& options) {
  // The checks up to mkdtemp return with dir_ still empty, so a later stop() finds nothing to
  // undo.
  if (::geteuid() != 0) {
    error_ = "dockerd needs root; running as uid " + std::to_string(::geteuid());
    return;
  }
  std::string dockerd = findExecutable("dockerd");
  if (dockerd.empty()) {
    error_ = "dockerd is not installed (apt-get install docker.io)";
    return;
  }
  if (findExecutable(dockerCliPath()).empty()) {
    error_ = "the docker CLI is not installed (apt-get install docker.io)";
    return;
  }
  // Short, so that the Unix sockets below it stay within sun_path's 108 bytes.
  char tmpl[] = "/tmp/kd.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // From here on stop() is responsible for the directory, including when a later step fails.
  dir_ = tmpl;

  std::vector<std::string> args{dockerd,
                                "--host",
                                unixEndpoint(),
                                "--data-root",
                                dir_ + "/root",
                                "--exec-root",
                                dir_ + "/exec",
                                "--pidfile",
                                dir_ + "/docker.pid",
                                "--bridge=none",
                                "--iptables=false",
                                "--ip6tables=false",
                                "--ip-masq=false",
                                "--userland-proxy=false",
                                // The host's daemon.json must not shape the test daemon.
                                "--config-file",
                                dir_ + "/daemon.json"};
  {
    std::ofstream cfg(dir_ + "/daemon.json");
    cfg << "{}\n";
  }
  // With only one or two of the files given, TLS stays off. With all three, the TCP host is opened
  // even when options.tcp is false.
  tls_ = !options.tlsCaCert.empty() && !options.tlsCert.empty() && !options.tlsKey.empty();
  if (options.tcp || tls_) {
    tcpPort_ = freePort();
    if (tls_) {
      args.insert(args.end(), {"--tlsverify", "--tlscacert", options.tlsCaCert, "--tlscert", options.tlsCert,
                               "--tlskey", options.tlsKey});
    }
    args.insert(args.end(), {"--host", "tcp://127.0.0.1:" + std::to_string(tcpPort_)});
  }
  auto envS = childEnv({}, {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"});
  auto argp = cStrings(args);
  auto envp = cStrings(envS);
  std::string log = dir_ + "/dockerd.log";
  // Taken before the fork so that the child has a value to compare with its getppid().
  pid_t parent = ::getpid();
  // Linux ties the parent-death signal to the thread that forked, not to the whole process, so the
  // daemon has to be started from a thread that lives as long as the daemon is needed.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    // The daemon must not outlive a test process that crashes or is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; the child then
    // already has another parent and exits by itself.
    if (::getppid() != parent) ::_exit(1);
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  pid_ = pid;
  if (!waitReady(options.startTimeout)) {
    // The log lies in the directory that stop() deletes, so its tail must be read first.
    error_ += "\n--- dockerd.log (tail) ---\n" + logTail();
    stop();
  }
}

bool PrivateDockerd::waitReady(std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The deadline is looked at between attempts only, so a slow request or CLI call can run past
  // it.
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped and its pid may be reused; -1 keeps stop() from signalling it.
      pid_ = -1;
      error_ = "dockerd exited during start-up (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
               ")";
      return false;
    }
    auto ping = request("GET", "/_ping");
    if (ping && ping->status == 200) {
      // The ping shows that the socket answers; this call also shows that the CLI works with this
      // daemon.
      auto v = cli({"version", "--format", "{{.Server.Version}}"});
      if (v.status == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "dockerd did not answer on " + socketPath() + " within " + std::to_string(timeout.count()) + " s";
  return false;
}

CommandResult PrivateDockerd::cli(const std::vector<std::string>& args) const {
  // -H is a global option and has to come before the subcommand.
  std::vector<std::string> all{"-H", unixEndpoint()};
  all.insert(all.end(), args.begin(), args.end());
  return runDockerCli(all);
}

std::optional<HttpResponse> PrivateDockerd::request(std::string_view method, std::string_view target,
                                                    std::string_view body, const HeaderList& headers) const {
  int fd = connectUnix(socketPath());
  if (fd < 0) return std::nullopt;
  std::string req;
  // "Connection: close" makes the daemon end the connection after its answer, which is how
  // readUntilClose finds the end.
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // A POST or PUT without a body still states "Content-Length: 0", while a GET without one sends
  // no length.
  if (!body.empty() || method == "POST" || method == "PUT") req.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  req.append("\r\n").append(body);
  std::optional<HttpResponse> resp;
  // An answer to HEAD has no body even when its headers announce a length, so the parser is told
  // about the method.
  if (sendAll(fd, req)) resp = parseResponse(readUntilClose(fd, std::chrono::seconds(60)), method == "HEAD");
  ::close(fd);
  return resp;
}

std::string PrivateDockerd::image() {
  // A daemon that is not running gives "" here without recording a test failure, unlike the errors
  // below.
  if (!image_.empty() || !ok()) return image_;
  const char* bb = std::getenv("KESTRANE_BUSYBOX");
  std::string busybox = bb != nullptr && *bb != '\0' ? bb : "/bin/busybox";
  if (::access(busybox.c_str(), R_OK) != 0) {
    ADD_FAILURE() << busybox << " is missing (apt-get install busybox-static)";
    return "";
  }
  if (dynamicallyLinked(busybox)) {
    ADD_FAILURE() << busybox << " is dynamically linked and cannot run in an empty image (apt-get install busybox-static)";
    return "";
  }
  std::string ctx = dir_ + "/image";
  std::error_code ec;
  fs::create_directories(ctx + "/bin", ec);
  fs::create_directories(ctx + "/tmp", ec);
  fs::create_directories(ctx + "/etc", ec);
  fs::copy_file(busybox, ctx + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
  // Each file system call overwrites ec, so this sees the result of copy_file alone; a bin
  // directory that could not be made shows up here as well.
  if (ec) {
    ADD_FAILURE() << "copy " << busybox << ": " << ec.message();
    return "";
  }
  // The link target is relative, so it resolves inside the container's /bin. Errors are ignored
  // because the links already exist when an earlier attempt failed after this point.
  for (const char* applet : kApplets) fs::create_symlink("busybox", ctx + "/bin/" + applet, ec);
  auto tar = runCommand({"tar", "-C", ctx, "-cf", dir_ + "/image.tar", "."});
  if (tar.status != 0) {
    ADD_FAILURE() << "tar: " << tar.err;
    return "";
  }
  auto imp = cli({"import", "--change", "CMD [\"sh\"]", dir_ + "/image.tar", std::string(kImage)});
  if (imp.status != 0) {
    ADD_FAILURE() << "docker import: " << imp.err;
    return "";
  }
  // Set only after a successful import, so a failed attempt is repeated on the next call.
  image_ = std::string(kImage);
  return image_;
}

std::string PrivateDockerd::createContainer(const std::vector<std::string>& cmd,
                                            const std::vector<std::string>& createArgs) {
  std::string img = image();
  if (img.empty()) return "";
  // Options must precede the image and the command must follow it: createArgs {"-t"} with cmd
  // {"echo", "hi"} gives "create --network none -t kestrane-test/busybox:latest echo hi".
  std::vector<std::string> args{"create", "--network", "none"};
  args.insert(args.end(), createArgs.begin(), createArgs.end());
  args.push_back(img);
  args.insert(args.end(), cmd.begin(), cmd.end());
  auto r = cli(args);
  if (r.status != 0) {
    ADD_FAILURE() << "docker create: " << r.err;
    return "";
  }
  std::string id = trim(r.out);
  containers_.push_back(id);
  return id;
}

void PrivateDockerd::forgetContainer(const std::string& id) {
  containers_.erase(std::remove(containers_.begin(), containers_.end(), id), containers_.end());
}

void PrivateDockerd::removeContainers() {
  if (containers_.empty() || pid_ < 0) return;
  std::vector<std::string> args{"rm", "-f"};
  args.insert(args.end(), containers_.begin(), containers_.end());
  cli(args);  // a container the test already removed makes this fail; nothing to do then
  containers_.clear();
}

std::string PrivateDockerd::logTail(std::size_t lines) const {
  if (dir_.empty()) return "";
  std::string text = readFile(dir_ + "/dockerd.log");
  std::size_t pos = text.size();
  // Steps back over lines + 1 newlines, because the last one ends the final line. For "a\nb\nc\n"
  // and lines = 1, pos goes 6, 5, 3 and the result is "\nc\n". A shorter log is returned whole.
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    auto nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  return text.substr(pos);
}

void PrivateDockerd::stop() {
  if (pid_ > 0) {
    // Needs a daemon that still answers, so it comes before the TERM.
    removeContainers();
    ::kill(pid_, SIGTERM);
    if (!waitChild(pid_, std::chrono::seconds(30))) {
      ::kill(pid_, SIGKILL);
      waitChild(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }
  // Covers a second call and a start that failed early. It must stay ahead of unmountBelow: with
  // an empty dir_ the prefix there would be "/", which matches every mount point below the root.
  if (dir_.empty()) return;
  // dockerd stops the containerd it started; after a KILL that one is left to us.
  stopByPidFile(dir_ + "/exec/containerd/containerd.pid", dir_);
  unmountBelow(dir_);
  std::error_code ec;
  // The overload with ec reports failure without throwing a file system error, which matters
  // because the destructor runs this.
  fs::remove_all(dir_, ec);
  // error_ is left alone, so ok() tells whether the start succeeded, not whether the daemon still
  // runs.
  dir_.clear();
}

std::set<std::string> idsOf(const std::string& json) {
  // Matches compact JSON only, with no blank after the colon and all 64 hex digits. Group 1 is the
  // id including any "sha256:" prefix; the set drops duplicates.
  static const std::regex id(R"re("Id":"((sha256:)?[0-9a-f]{64})")re");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool readUntil(HttpConnection& conn, std::string& seen, std::string_view needle,
               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole of `seen` is searched, so a needle split over two reads is found, and one already
  // there returns true without reading. Bytes after the needle stay in `seen` for the caller.
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    std::string more = conn.readSome(left);
    if (more.empty()) return seen.find(needle) != std::string::npos;
    seen += more;
  }
  return true;
}

}  // namespace harness
