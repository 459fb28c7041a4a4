// The parking lot: an epoll set per context, itself waited on through the context, and the
// records of the connections it watches.

#include "net/parking.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace kestrane::net {
namespace {

std::atomic<std::size_t> parkedInProcess{0};

}  // namespace

void* mapPages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmapPages(void* p, std::size_t bytes) { ::munmap(p, bytes); }

void reserveDescriptorStates(const asio::any_io_executor& ex, std::size_t count) {
  // A descriptor epoll cannot watch still gets its state, and registers nothing.
  int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0) return;
  // All held at once, or the pool would hand the same state back each time.
  std::vector<asio::posix::stream_descriptor> run;
  run.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    error_code ec;
    run.emplace_back(ex).assign(placeholder, ec);
    if (ec) run.pop_back();
  }
  for (auto& d : run) d.release();
  ::close(placeholder);
}

std::size_t parkedConnections() { return parkedInProcess.load(std::memory_order_relaxed); }

ParkingLot::ParkingLot(asio::execution_context& ctx) : service(ctx) {}

ParkingLot::~ParkingLot() { closeAll(); }

void ParkingLot::shutdown() {
  closeAll();
  // The descriptor's service may go before this one: let go of it while it is still there.
  closeSet();
}

void ParkingLot::closeSet() {
  // The set is closed with the descriptor that owns it.
  ready_.reset();
  epoll_ = -1;
}

void ParkingLot::closeAll() {
  for (auto& p : slots_) {
    if (p.fd < 0) continue;
    ::close(p.fd);
    p.fd = -1;
    parkedInProcess.fetch_sub(1, std::memory_order_relaxed);
  }
  slots_ = {};
  freeSlot_ = kNoSlot;
  count_ = 0;
}

ParkingLot& ParkingLot::of(tcp::socket& socket) {
  return asio::use_service<ParkingLot>(asio::query(socket.get_executor(), asio::execution::context));
}

bool ParkingLot::open(const asio::any_io_executor& ex) {
  if (epoll_ >= 0) return true;
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  error_code ec;
  ready_.emplace(ex);
  ready_->assign(fd, ec);
  if (ec) {
    ready_.reset();
    ::close(fd);
    return false;
  }
  epoll_ = fd;
  executor_.emplace(ex);
  return true;
}

bool ParkingLot::park(tcp::socket& socket, HandlerPtr handler, Resume resume) {
  if (!open(socket.get_executor())) return false;
  std::uint32_t slot = freeSlot_;
  if (slot == kNoSlot) {
    if (slots_.size() >= kNoSlot) return false;
    try {
      // Grown a page at a time at first: one mapping holds the records of many connections.
      if (slots_.size() == slots_.capacity()) slots_.reserve(std::max(slots_.size() * 2, kPageRecords));
      slots_.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    slot = static_cast<std::uint32_t>(slots_.size() - 1);
  } else {
    freeSlot_ = slots_[slot].nextFree;
  }
  auto giveBack = [&] {
    slots_[slot].nextFree = freeSlot_;
    freeSlot_ = slot;
  };
  int fd = socket.native_handle();
  error_code ec;
  bool v6 = socket.local_endpoint(ec).protocol() == tcp::v6();
  if (ec) {
    giveBack();
    return false;
  }
  // Watched here before Asio lets go of it; one report, after which the record is dropped.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u32 = slot;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    giveBack();
    return false;
  }
  socket.release(ec);
  if (ec) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    giveBack();
    return false;
  }
  auto& p = slots_[slot];
  p.handler = std::move(handler);
  p.fd = fd;
  p.v6 = v6;
  resume_ = resume;
  ++count_;
  parkedInProcess.fetch_add(1, std::memory_order_relaxed);
  arm();
  return true;
}

void ParkingLot::arm() {
  if (waiting_ || count_ == 0 || !ready_) return;
  waiting_ = true;
  ready_->async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) { onReady(ec); });
}

void ParkingLot::onReady(const error_code& ec) {
  waiting_ = false;
  if (ec) return;  // the context is being torn down
  // The context reports the set's readiness once per change (edge-triggered), and a wait is
  // never tried before it is queued: the set is emptied of reports here, and the wait queued
  // again before anything else runs on this thread, so no report can fall between the two.
  std::array<epoll_event, 64> events;
  for (;;) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) unpark(events[static_cast<std::size_t>(i)].data.u32, events[static_cast<std::size_t>(i)].events);
    if (static_cast<std::size_t>(n) < events.size()) break;
  }
  if (count_ == 0) {
    // Nothing parked: the set and the records' room go too, so that a server with no idle
    // connections holds no descriptor for them.
    slots_ = {};
    freeSlot_ = kNoSlot;
    closeSet();
    return;
  }
  arm();
}

void ParkingLot::unpark(std::uint32_t slot, std::uint32_t events) {
  if (slot >= slots_.size() || slots_[slot].fd < 0) return;
  Parked p = std::move(slots_[slot]);
  slots_[slot].fd = -1;
  slots_[slot].nextFree = freeSlot_;
  freeSlot_ = slot;
  --count_;
  parkedInProcess.fetch_sub(1, std::memory_order_relaxed);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p.fd, nullptr);
  // Reset, or shut in both directions: nothing more can come or be answered. A peer that
  // only stopped sending (RDHUP) may still have a request to be served.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 || (events & EPOLLIN) == 0) {
    ::close(p.fd);
    return;
  }
  tcp::socket socket(*executor_);
  error_code ec;
  socket.assign(p.v6 ? tcp::v6() : tcp::v4(), p.fd, ec);
  if (ec) {
    ::close(p.fd);
    return;
  }
  resume_(std::move(socket), std::move(p.handler));
}

}  // namespace kestrane::net
