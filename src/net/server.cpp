// The listeners: the listening socket, one io_context per thread, an acceptor on each, and
// accepted connections spread over the threads in turn.

#include "net/server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/connection.hpp"
#include "net/log.hpp"
#include "net/memory_trim.hpp"
#include "net/recycled.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// How often each thread looks whether it has fallen idle.
constexpr auto kIdleCheck = std::chrono::seconds(2);

}  // namespace

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// One io_context per thread: a connection and every task it starts stay on one thread, so
// they need no strand, and the threads share no scheduler lock. Every context accepts from
// the one listening socket (through a descriptor of its own), so a connection goes to a
// thread that is free to take it rather than to one whose CPU is busy.
struct Server::Impl {
  explicit Impl(HandlerPtr h) : handler(std::move(h)) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*contexts[0]);
  }
  HandlerPtr handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  // stop() may come from another thread before serve() has made its contexts.
  std::mutex mutex;
  bool stopRequested = false;

  // The acceptors of the other contexts, on duplicates of the listening descriptor.
  std::vector<tcp::acceptor> moreAcceptors;

  // Accepted connections go to the contexts in turn, whichever context's acceptor took
  // them, so that every thread serves as many connections as the others. Left to the
  // acceptors, a burst of connections lands mostly on the thread that happens to be awake,
  // and its connections then wait longer than the rest.
  std::atomic<std::size_t> nextContext{0};

  // The accepted socket, moved to the next context in turn. Accepting straight onto another
  // context would leave each pending accept holding a socket of another context, which the
  // contexts' teardown cannot undo in any order.
  tcp::socket handOut(tcp::socket socket) {
    auto& target = *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    if (socket.get_executor() == asio::any_io_executor(target.get_executor())) return socket;
    error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return socket;
    int fd = socket.release(ec);
    if (ec) return socket;
    tcp::socket moved(target);
    moved.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return moved;
  }

  // Threads that have served since memory was last given back.
  std::atomic<std::size_t> busyThreads{0};

  // A thread that has begun no request for a whole check, after it served some, lets go of
  // what its caches keep; the last thread to fall idle gives the process's free heap and
  // its mapped code back to the system. A thread that serves again counts as busy again.
  asio::awaitable<void> watchIdle() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t seen = requestsBegunOnThisThread();
    bool busy = false;
    for (;;) {
      timer.expires_after(kIdleCheck);
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      std::uint64_t now = requestsBegunOnThisThread();
      if (now != seen) {
        seen = now;
        if (!busy) {
          busy = true;
          busyThreads.fetch_add(1, std::memory_order_relaxed);
        }
        continue;
      }
      if (!busy) continue;
      busy = false;
      dropThreadCaches();
      if (busyThreads.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        trimFreeMemory();
        shedCodePages();
      }
    }
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
    for (;;) {
      auto [ec, accepted] = co_await acc.async_accept(kUse);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or a connection reset before accept: keep serving the others.
        asio::steady_timer pause(acc.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kUse);
        continue;
      }
      tcp::socket socket = handOut(std::move(accepted));
      if (!socket.is_open()) continue;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveConnection(std::move(socket), handler), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log(std::string("http: connection ended by ") + x.what());
        }
      });
    }
  }
};

Server::Server(HandlerPtr handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
Server::~Server() = default;

Result<void> Server::listen(std::string_view addr) {
  std::string where = addr.empty() ? ":http" : std::string(addr);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Error{"listen tcp " + where + ": " + std::string(op) + (op.empty() ? "" : ": ") + errorText(ec)};
  };
  std::string host;
  std::string port = "80";
  if (!addr.empty()) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error{"listen tcp " + where + ": address " + std::string(addr) + ": missing port in address"};
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "0";
  }
  error_code ec;
  tcp::resolver resolver(*impl_->contexts[0]);
  // The port is settled before the host, so that a bad one is never blamed on the host. A
  // number is taken whole or refused (the system's lookup would wrap 99999 to 34463); any
  // other text names a service.
  unsigned long p = 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto [ptr, e] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (e != std::errc() || p > 65535) return Error{"listen tcp " + where + ": invalid port"};
  } else {
    auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return Error{"listen tcp " + where + ": unknown port"};
    p = results.begin()->endpoint().port();
  }
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    auto results = resolver.resolve(host, std::to_string(p), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error{"listen tcp " + where + ": lookup " + host + ": " + (ec ? errorText(ec) : "no such host")};
    ep = results.begin()->endpoint();
  }
  auto& acc = *impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (host.empty()) {
    // All interfaces: one dual-stack socket takes IPv4 and IPv6.
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.bind(ep, ec);
  if (ec && host.empty() && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
    // No IPv6 on this host: fall back to IPv4 only.
    acc.close(ec);
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
  }
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopRequested = true;
  for (auto& c : impl_->contexts) c->stop();
}

unsigned short Server::port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void Server::serve(unsigned threads) {
  if (threads == 0) threads = 1;
  {
    std::lock_guard lock(impl_->mutex);
    while (impl_->contexts.size() < threads) impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    // A stop that came first holds: a stopped context's run() returns at once.
    if (impl_->stopRequested) {
      for (auto& c : impl_->contexts) c->stop();
    }
  }
  auto& acc = *impl_->acceptor;
  impl_->moreAcceptors.reserve(threads - 1);
  for (unsigned i = 1; i < threads && acc.is_open(); ++i) {
    int fd = ::fcntl(acc.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: fewer contexts accept, all still serve
    error_code ec;
    impl_->moreAcceptors.emplace_back(*impl_->contexts[i]);
    impl_->moreAcceptors.back().assign(acc.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      impl_->moreAcceptors.pop_back();
      break;
    }
  }
  asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(acc), asio::detached);
  for (auto& more : impl_->moreAcceptors) {
    asio::co_spawn(more.get_executor(), impl_->acceptLoop(more), asio::detached);
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  // Keep idle contexts running until stop().
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : impl_->contexts) {
    guards.push_back(asio::make_work_guard(*c));
    // Make each context's reactor now rather than at its first connection, so the set of
    // descriptors the process holds while idle does not grow with the first connections.
    asio::steady_timer warm(*c);
  }
  for (auto& c : impl_->contexts) asio::co_spawn(*c, impl_->watchIdle(), asio::detached);
  // Start-up is over once every thread has taken up its first work: what it alone used goes
  // back then, and the threads' own start does not map the dropped code in again.
  auto starting = std::make_shared<std::atomic<std::size_t>>(impl_->contexts.size());
  for (auto& c : impl_->contexts) {
    asio::post(*c, [starting] {
      if (starting->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      trimFreeMemory();
      shedCodePages();
    });
  }
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this, i] { impl_->contexts[i]->run(); });
  impl_->contexts[0]->run();
  for (auto& t : pool) t.join();
}

}  // namespace kestrane::net
