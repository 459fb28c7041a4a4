#pragma once
// A few objects per thread whose storage outlives the exchange that used it, so that their
// buffers and lists are not allocated again for every request. Each cache is bounded, and
// what a thread keeps can be let go at once when it falls idle.

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrane::net {

// `Tag` keeps caches of the same type apart; `Keep` bounds what one thread holds.
template <class T, std::size_t Keep, class Tag = void>
class ThreadCache {
 public:
  // One kept earlier on this thread, else a fresh one.
  static T take() {
    auto& s = slots();
    if (s.empty()) return T();
    T v = std::move(s.back());
    s.pop_back();
    return v;
  }
  // Keeps v for a later take() on this thread, unless the cache is full. The caller clears
  // it first and decides whether one grown large is worth keeping.
  static void give(T&& v) {
    auto& s = slots();
    if (s.size() < Keep) s.push_back(std::move(v));
  }
  // Lets go of everything this thread keeps.
  static void drop() { std::vector<T>().swap(slots()); }

 private:
  static std::vector<T>& slots() {
    thread_local std::vector<T> s;
    return s;
  }
};

}  // namespace kestrane::net
