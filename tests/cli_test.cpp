// The command line of the real binary: version, help and manual page output, error lines and
// exit statuses, and the program name taken from the invoked path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::string kestraneBinary() {
  if (const char* path = std::getenv("KESTRANE_BINARY"); path != nullptr && *path != '\0') return path;
  return KESTRANE_BINARY;
}

struct Outcome {
  int status = -1;  // exit status; -1 when the child died of a signal or was killed for hanging
  std::string out;
  std::string err;
};

// Runs program with args, stdin from /dev/null, stdout and stderr captured. columns sets
// COLUMNS for the child (null: unset, so the width falls back to 80 on a pipe).
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const char* columns = "80") {
  Outcome result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "COLUMNS=", 8) != 0) env.emplace_back(*e);
  if (columns) env.push_back(std::string("COLUMNS=") + columns);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    return result;
  }

  // The command line ends the process at once; a child still running after this long has
  // started serving, which these tests never want.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << "child still running after 10 s";
  if (!killed && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

Outcome run(const std::vector<std::string>& args, const char* columns = "80") {
  return runProgram(kestraneBinary(), args, columns);
}

// The complete help text at 80 columns: help texts start in column 34, the forms of 30 or more
// characters stand on a line of their own.
const std::string kHelp80 =
    "usage: kestrane [<flags>]\n"
    "\n"
    "Flags:\n"
    "      --help                     Show context-sensitive help (also try\n"
    "                                 --help-long and --help-man).\n"
    "      --version                  Show application version.\n"
    "  -H, --host=\"unix:///var/run/docker.sock\"  \n"
    "                                 Dockerd endpoint\n"
    "  -p, --bind=\":9000\"             Address and port to serve Kestrane\n"
    "  -a, --assets=\".\"               Path to the assets\n"
    "  -d, --data=\".\"                 Path to the data\n"
    "      --tlsverify                TLS support\n"
    "      --tlscacert=\"/certs/ca.pem\"  \n"
    "                                 Path to the CA\n"
    "      --tlscert=\"/certs/cert.pem\"  \n"
    "                                 Path to the TLS certificate file\n"
    "      --tlskey=\"/certs/key.pem\"  Path to the TLS key\n"
    "  -s, --swarm                    Swarm cluster support\n"
    "  -l, --hide-label=HIDE-LABEL ...  \n"
    "                                 Hide containers with a specific label in the UI\n"
    "  -r, --registries=REGISTRIES ...  \n"
    "                                 Supported Docker registries\n"
    "\n";

TEST(CommandLine, VersionGoesToStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"alone", {"--version"}},
      // Written before any value failure is reported, and before the help text.
      {"before a refused list item", {"--version", "-l", "label"}},
      {"after a refused list item", {"-r", "label", "--version"}},
      {"after help", {"--help", "--version"}},
      {"before help", {"--version", "--help"}},
      {"before a syntax error", {"--version", "--bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "1.5.0\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, HelpText) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, kHelp80);
  EXPECT_EQ(help.out, "");

  // Help wins over a refused value.
  Outcome afterRefusal = run({"-l", "label", "--help"});
  EXPECT_EQ(afterRefusal.status, 0);
  EXPECT_EQ(afterRefusal.err, kHelp80);

  Outcome longHelp = run({"--help-long"});
  EXPECT_EQ(longHelp.status, 0);
  EXPECT_EQ(longHelp.out, kHelp80);
  EXPECT_EQ(longHelp.err, "");

  // Without COLUMNS, and with standard error on a pipe, the width is 80.
  EXPECT_EQ(run({"--help"}, nullptr).err, kHelp80);
  EXPECT_EQ(run({"--help"}, "eighty").err, kHelp80);

  // A wider COLUMNS leaves the longest help text on one line.
  Outcome wide = run({"--help"}, "120");
  EXPECT_EQ(wide.status, 0);
  EXPECT_NE(wide.err.find("\n      --help                     Show context-sensitive help (also try --help-long "
                          "and --help-man).\n      --version"),
            std::string::npos)
      << wide.err;
}

TEST(CommandLine, ManualPage) {
  Outcome man = run({"--help-man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.err, "");
  EXPECT_TRUE(man.out.starts_with(".TH kestrane 1 1.5.0")) << man.out;
  for (const char* section : {".SH \"NAME\"\nkestrane\n", ".SH \"SYNOPSIS\"\n", ".SH \"DESCRIPTION\"\n\n.SH \"OPTIONS\"\n"})
    EXPECT_NE(man.out.find(section), std::string::npos) << section;
  // One entry per visible option, none for the hidden ones.
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = man.out.find(".TP\n\\fB-", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 13u);
  EXPECT_NE(man.out.find("\\fB-H, --host=\"unix:///var/run/docker.sock\"\\fR\nDockerd endpoint\n"), std::string::npos);
  EXPECT_EQ(man.out.find("help-long\\fR"), std::string::npos);
}

TEST(CommandLine, ErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-l", "label"}, "expected NAME=VALUE got 'label'"},
      {{"--registries=label"}, "expected NAME=VALUE got 'label'"},
      {{"-r", ""}, "expected NAME=VALUE got ''"},
      {{"--tlsverify=true"}, "unexpected true"},
      {{"--no-host"}, "unknown long flag '--no-host'"},
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"-h"}, "unknown short flag '-h'"},
      {{"--host"}, "expected argument for flag '--host'"},
      {{"-H"}, "expected argument for flag '-H'"},
      {{"-p", "--swarm"}, "expected argument for flag '-p'"},
      {{"stray"}, "unexpected stray"},
      {{"--", "--help"}, "unexpected --help"},
      {{"--host", "a", "--host", "b"}, "flag 'host' cannot be repeated"},
      {{"-s", "--no-swarm"}, "flag 'swarm' cannot be repeated"},
      // A syntax error is reported even when help is asked for after it.
      {{"--bogus", "--help"}, "unknown long flag '--bogus'"},
      {{"--help", "stray"}, "unexpected stray"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrane: error: " + c.message + ", try --help\n");
    EXPECT_EQ(r.out, "");
  }
}

// The endpoint reaches the server core: one that is no URL ends start-up there.
TEST(CommandLine, HostOptionFeedsTheEndpoint) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-H", ":x"}, {"-H:x"}, {"--host=:x"}}) {
    SCOPED_TRACE(args.back());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("parse :x: missing protocol scheme\n"), std::string::npos) << r.err;
  }
}

TEST(CommandLine, ProgramNameComesFromTheInvokedPath) {
  char dirTemplate[] = "/tmp/kestrane-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string link = dir + "/other-name";
  ASSERT_EQ(::symlink(std::filesystem::absolute(kestraneBinary()).c_str(), link.c_str()), 0);

  Outcome error = runProgram(link, {"-h"});
  EXPECT_EQ(error.status, 1);
  EXPECT_EQ(error.err, "other-name: error: unknown short flag '-h', try --help\n");

  Outcome help = runProgram(link, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("usage: other-name [<flags>]\n\nFlags:\n")) << help.err;

  Outcome man = runProgram(link, {"--help-man"});
  EXPECT_TRUE(man.out.starts_with(".TH other-name 1 1.5.0")) << man.out;

  std::filesystem::remove_all(dir);
}

}  // namespace
