// The server core: newAPI turns the start-up options into the api object; run serves it.

#include "api.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/log.hpp"
#include "net/server.hpp"

namespace kestrane {
namespace {

void noteSignal(int) {}

// Stops the server on the first SIGTERM or SIGINT. The signals are blocked in every thread
// (the server's threads inherit the mask of this one) and taken by a watcher with sigwait, so
// no handler runs inside the server's code. They also get a handler that does nothing: as
// process 1 of a container, the kernel drops a signal whose action is the default one.
void stopOnSignals(net::Server& server) {
  struct sigaction sa{};
  sa.sa_handler = noteSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&server, set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    server.stop();
    // A second signal while the first one's stop is under way ends the process at once.
    while (::sigwait(&set, &sig) != 0) {
    }
    std::_Exit(0);
  }).detach();
}

// Open files that 10 000 browser connections need, with room for daemon connections and
// the server's own descriptors.
constexpr rlim_t kWantedOpenFiles = 16384;

// Lifts the soft limit on open files to the hard limit when it is below what many
// connections need (many systems start processes at 1024). Silent unless that fails or the
// hard limit itself is lower: then one log line, and the server runs with what it has.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= kWantedOpenFiles) return;  // RLIM_INFINITY included
  rlim_t had = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    net::log("open file limit stays at " + std::to_string(had) + ": setrlimit: " + std::strerror(errno));
    return;
  }
  if (limit.rlim_cur < kWantedOpenFiles) {
    net::log("open file limit is " + std::to_string(limit.rlim_cur) + " (the hard limit), below the " +
             std::to_string(kWantedOpenFiles) + " that many connections need");
  }
}

}  // namespace

api newAPI(apiConfig config) {
  auto endpoint = net::parseUrl(config.Endpoint);
  if (!endpoint) net::fatal(endpoint.error().text);

  api a;
  a.endpoint = std::make_shared<const net::Url>(std::move(endpoint).value());
  if (config.TLSEnabled) {
    a.tlsConfig = newTLSConfig(config.TLSCACertPath, config.TLSCertPath, config.TLSKeyPath);
  }
  a.bindAddress = std::move(config.BindAddress);
  a.assetPath = std::move(config.AssetPath);
  a.dataPath = std::move(config.DataPath);
  return a;
}

void api::run(const Settings& settings) {
  net::ignoreSigpipe();
  raiseOpenFileLimit();
  net::Server server(newHandler(settings));
  if (auto listening = server.listen(bindAddress); !listening) net::fatal(listening.error().text);
  stopOnSignals(server);
  server.serve(net::usableCpus());
  // Only a stop signal ends serving. It is the way a service manager or a container runtime
  // stops the server, so it ends with status 0, which both count as a clean stop. Open
  // connections (terminals, followed logs, daemon connections) are closed by the kernel as
  // the process ends; the server is not torn down first, since the daemon connections it
  // keeps for reuse belong to its threads' event loops.
  std::exit(0);
}

}  // namespace kestrane
