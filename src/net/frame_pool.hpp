#pragma once
// Blocks for the state of operations in progress (coroutine frames, pending reads, writes and
// waits), kept in runs of pages of their own, apart from the allocator's heaps: the pages a
// burst of connections took go back to the system whole once those connections fall idle,
// instead of staying pinned by a few long-lived blocks that landed among them.
//
// In builds without sanitizers, every aligned allocation of the program's own code (which is
// how Asio allocates its frames and operations) comes from here, and the pool takes back its
// own blocks when they are freed; larger or more aligned ones still come from the heap.

#include <cstddef>

namespace kestrane::net {

// Largest block the pool serves.
inline constexpr std::size_t kFramePoolMaxBlock = 8192;

// A block of at least `size` bytes aligned to `align`, or nullptr when the pool does not
// serve that size or alignment, or has run out of room: the caller takes it from the heap.
void* framePoolAllocate(std::size_t size, std::size_t align) noexcept;

// Takes back a block of the pool, from any thread, and returns true; false (doing nothing)
// for an address the pool did not hand out.
bool framePoolFree(void* p) noexcept;

// Gives the pages of every run that holds no block back to the system; they are used again
// before new ones are mapped. Runs in use are left as they are.
void framePoolRelease() noexcept;

// Bytes of the pool's runs not given back: those holding blocks and those emptied since the
// last release.
std::size_t framePoolBytesHeld() noexcept;

}  // namespace kestrane::net
