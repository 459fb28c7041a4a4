#pragma once
// Keep-alive connections that have idled for a while, held outside Asio and outside any
// coroutine: a descriptor and its handler in a small record, watched by an epoll set of the
// thread's own until the peer sends its next request or goes away.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "net/asio.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Pages mapped apart from the allocator's heaps; bad_alloc when they cannot be.
void* mapPages(std::size_t bytes);
void unmapPages(void* p, std::size_t bytes);

// Whole pages mapped for `T`s apart from the allocator's heaps, and unmapped when freed.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(mapPages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { unmapPages(p, n * sizeof(T)); }
  bool operator==(const PageAllocator&) const = default;
};

// The parked connections of one io_context. A service of the context, so that parked
// descriptors are closed with the context's other connections when it is torn down.
//
// Readiness is level-triggered: bytes that came before or while a connection was parked
// wake it as surely as bytes that come later.
class ParkingLot final : public asio::execution_context::service {
 public:
  using key_type = ParkingLot;
  static inline asio::execution_context::id id;
  // Gets a parked connection back, on a new socket of the same context.
  using Resume = void (*)(tcp::socket socket, HandlerPtr handler);

  explicit ParkingLot(asio::execution_context& ctx);
  ~ParkingLot() override;
  // Closes every parked connection.
  void shutdown() override;

  // The lot of the socket's context.
  static ParkingLot& of(tcp::socket& socket);

  // Takes the descriptor out of `socket` (which must have no operation pending) and keeps it
  // until the peer sends or closes; then `resume` gets it back, unless the peer has gone,
  // in which case it is closed here. False, with the socket untouched, when the descriptor
  // cannot be watched (out of memory or of epoll watches): the caller keeps serving it.
  bool park(tcp::socket& socket, HandlerPtr handler, Resume resume);

  // Connections parked here now.
  std::size_t size() const { return count_; }

 private:
  struct Parked {
    HandlerPtr handler;
    int fd = -1;
    bool v6 = false;
    std::uint32_t nextFree = 0;
  };
  static constexpr std::size_t kPageRecords = 4096 / sizeof(Parked);

  bool open(const asio::any_io_executor& ex);
  void arm();
  void onReady(const error_code& ec);
  void unpark(std::uint32_t slot, std::uint32_t events);
  void closeAll();
  void closeSet();

  int epoll_ = -1;
  std::optional<asio::posix::stream_descriptor> ready_;
  std::optional<asio::any_io_executor> executor_;
  Resume resume_ = nullptr;
  // Records live in one dense array, free slots chained through nextFree. The array has
  // pages of its own: it outlives the frames and buffers of the connections it holds, and
  // among them in the heap would keep their pages from going back to the system.
  std::vector<Parked, PageAllocator<Parked>> slots_;
  std::uint32_t freeSlot_ = kNoSlot;
  std::size_t count_ = 0;
  bool waiting_ = false;

  static constexpr std::uint32_t kNoSlot = 0xffffffffu;
};

// Has the pool in which Asio keeps the state of every descriptor the context of `ex` watches
// hold `count` states beyond those in use now: as many are taken at once, free ones first,
// the rest made. The pool is freed only with the context: a connection that parks leaves its
// state there for the next one. Made one at a time as connections come, each state would land
// in a hole among their frames and buffers and keep that page from going back to the system
// once the connections park; these are made back to back, on the serving thread itself (made
// on a thread of their own, which the serving thread then waited for, they gave no less
// memory per idle connection: 0.55-0.57 against 0.58-0.64 KiB over three paired runs).
void reserveDescriptorStates(const asio::any_io_executor& ex, std::size_t count);

// Connections parked in all lots of the process, for tests and diagnostics.
std::size_t parkedConnections();

}  // namespace kestrane::net
