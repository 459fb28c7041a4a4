#pragma once
// An object borrowed from this thread's recycling cache for the length of one exchange, and
// the way a thread that has fallen idle lets go of everything its caches keep.

#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/recycle.hpp"

namespace kestrane::net {

namespace detail {
inline std::vector<void (*)()>& threadCacheDrops() {
  thread_local std::vector<void (*)()> drops;
  return drops;
}
}  // namespace detail

// Registers, once per thread and cache, the function that lets go of what that cache keeps.
inline void onDropThreadCaches(void (*drop)()) { detail::threadCacheDrops().push_back(drop); }
// Lets go of what every registered cache of this thread keeps (a thread fallen idle).
inline void dropThreadCaches() {
  for (auto drop : detail::threadCacheDrops()) drop();
}

// How a kept object is cleared for its next user; a type of its own overloads it.
inline void clearForReuse(std::string& s) {
  // A buffer that grew for one large answer is not kept.
  if (s.capacity() > 4096) s = std::string();
  s.clear();
}
// A cleared set lets go of the room of a very large head itself.
inline void clearForReuse(Headers& h) { h.clear(); }
inline void clearForReuse(Request& r) { r.reset(); }

// Holds one T from the thread's cache (or a new one) and gives it back, cleared, at the end.
template <class T>
class Recycled {
 public:
  Recycled() : obj_(Cache::take()) {
    static thread_local bool registered = (onDropThreadCaches(&Cache::drop), true);
    (void)registered;
    if (!obj_) obj_ = std::make_unique<T>();
  }
  ~Recycled() {
    clearForReuse(*obj_);
    Cache::give(std::move(obj_));
  }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;
  T& get() { return *obj_; }

 private:
  using Cache = ThreadCache<std::unique_ptr<T>, 64>;
  std::unique_ptr<T> obj_;
};

}  // namespace kestrane::net
