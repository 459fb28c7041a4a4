// The frame pool: one reserved stretch of address space cut into runs of 16 KiB, each run
// holding blocks of one size for one arena; an arena per thread (a few threads share one
// when there are many), locked by whoever allocates or frees in it.

#include "net/frame_pool.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "net/recycled.hpp"

namespace kestrane::net {
namespace {

constexpr std::size_t kRunBytes = 16 * 1024;
// Address space only: pages are made usable as runs are first cut, and become resident only
// when written. Beyond it, blocks come from the heap.
constexpr std::size_t kRegionBytes = std::size_t{1} << 30;
constexpr std::size_t kRunCount = kRegionBytes / kRunBytes;
constexpr std::size_t kCommitBytes = std::size_t{1} << 20;
constexpr std::size_t kArenaCount = 16;
constexpr std::size_t kAlign = 16;
// Blocks of each size a thread keeps for itself, taken and given back without a lock.
constexpr std::size_t kThreadKeeps = 8;

// Block sizes: 16 bytes apart up to 512, then sixteen to each doubling, so that a frame wastes at
// most about a sixteenth of its block (exec_bench, per idle terminal, its frames and operations
// among them: 37.0 KiB with blocks a quarter to an eighth apart, 35.6 with these, 33.6 when they
// came from the heap), while the blocks of one size fill runs densely. A run is cut from its
// front, so a size in little use costs one run's first pages per arena.
constexpr std::size_t kSizeCount = 15 + 5 * 16;
constexpr std::array<std::uint16_t, kSizeCount> kSizes = [] {
  std::array<std::uint16_t, kSizeCount> out{};
  std::size_t i = 0;
  for (std::size_t size = 16, step = 16; size < kFramePoolMaxBlock;) {
    size += step;
    out[i++] = static_cast<std::uint16_t>(size);
    if (size >= 512 && (size & (size - 1)) == 0) step *= 2;
  }
  return out;
}();
static_assert(kSizes.front() == 32 && kSizes.back() == kFramePoolMaxBlock);

constexpr std::size_t kSteps = kFramePoolMaxBlock / kAlign + 1;
// The size index for each multiple of kAlign up to the largest block.
constexpr std::array<std::uint8_t, kSteps> kSizeOfStep = [] {
  std::array<std::uint8_t, kSteps> out{};
  std::size_t s = 0;
  for (std::size_t step = 0; step < kSteps; ++step) {
    while (kSizes[s] < step * kAlign) ++s;
    out[step] = static_cast<std::uint8_t>(s);
  }
  return out;
}();

struct Arena;

// What the pool knows of a run, kept apart from the run so that an empty run's pages can all
// be given back.
struct Run {
  Arena* arena = nullptr;  // set while the run serves an arena
  Run* prev = nullptr;     // in the arena's list of runs with room for its size
  Run* next = nullptr;     // there, or in the list of runs given back
  void* freeBlocks = nullptr;
  std::uint16_t size = 0;
  std::uint16_t live = 0;
  std::uint16_t cut = 0;  // blocks cut from the front of the run so far
  bool listed = false;
};

struct Arena {
  std::mutex mu;
  std::array<Run*, kSizes.size()> room{};
};

struct Region {
  char* base = nullptr;
  Run* runs = nullptr;
  std::array<Arena, kArenaCount> arenas;
  std::atomic<std::size_t> nextArena{0};
  std::atomic<std::size_t> held{0};
  std::mutex mu;  // guards what follows
  std::size_t committed = 0;
  std::size_t cutRuns = 0;
  Run* givenBack = nullptr;
};

std::atomic<char*> regionBase{nullptr};

Region* makeRegion() {
  void* base = ::mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  void* runs = ::mmap(nullptr, kRunCount * sizeof(Run), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (runs == MAP_FAILED) {
    ::munmap(base, kRegionBytes);
    return nullptr;
  }
  // Never destroyed: blocks may be freed by any thread until the process is gone, static
  // destructors included. The runs' zeroed pages are runs as they are first made.
  alignas(Region) static unsigned char storage[sizeof(Region)];
  auto* region = new (storage) Region;
  region->base = static_cast<char*>(base);
  region->runs = static_cast<Run*>(runs);
  regionBase.store(region->base, std::memory_order_release);
  return region;
}

Region* region() {
  static Region* r = makeRegion();
  return r;
}

Arena& threadArena(Region& r) {
  thread_local Arena* arena = &r.arenas[r.nextArena.fetch_add(1, std::memory_order_relaxed) % kArenaCount];
  return *arena;
}

void link(Arena& a, Run& run) {
  Run*& head = a.room[kSizeOfStep[run.size / kAlign]];
  run.prev = nullptr;
  run.next = head;
  if (head) head->prev = &run;
  head = &run;
  run.listed = true;
}

void unlink(Arena& a, Run& run) {
  Run*& head = a.room[kSizeOfStep[run.size / kAlign]];
  if (run.prev) run.prev->next = run.next;
  else head = run.next;
  if (run.next) run.next->prev = run.prev;
  run.prev = run.next = nullptr;
  run.listed = false;
}

// An unused run: one given back earlier, else one cut after the others. Null when the
// region is full or its pages cannot be made usable.
Run* takeRun(Region& r) {
  std::lock_guard lock(r.mu);
  if (Run* run = r.givenBack) {
    r.givenBack = run->next;
    run->next = nullptr;
    return run;
  }
  if (r.cutRuns == kRunCount) return nullptr;
  std::size_t end = (r.cutRuns + 1) * kRunBytes;
  if (end > r.committed) {
    if (::mprotect(r.base + r.committed, kCommitBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
    r.committed += kCommitBytes;
  }
  return &r.runs[r.cutRuns++];
}

char* runStart(Region& r, const Run& run) {
  return r.base + static_cast<std::size_t>(&run - r.runs) * kRunBytes;
}

// The blocks a thread keeps. Given back to their runs when the thread falls idle (a kept
// block would keep its run from being given back) and when it ends.
// Each size's kept blocks are a list linked through their first words.
struct ThreadBlocks {
  std::array<void*, kSizes.size()> kept{};
  std::array<std::uint8_t, kSizes.size()> count{};
  bool registered = false;
  bool ending = false;
};
constinit thread_local ThreadBlocks threadBlocks;

void giveBack(Run& run, void* p) {
  // The run keeps its arena while any of its blocks is out, as this one is.
  Arena& a = *run.arena;
  std::lock_guard lock(a.mu);
  *static_cast<void**>(p) = run.freeBlocks;
  run.freeBlocks = p;
  --run.live;
  if (!run.listed) link(a, run);
}

Run& runOf(Region& r, void* p) {
  return r.runs[static_cast<std::size_t>(static_cast<char*>(p) - r.base) / kRunBytes];
}

void dropThreadBlocks() {
  Region* r = region();
  if (!r) return;
  ThreadBlocks& t = threadBlocks;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    for (; t.count[i] > 0; --t.count[i]) {
      void* p = t.kept[i];
      t.kept[i] = *static_cast<void**>(p);
      giveBack(runOf(*r, p), p);
    }
  }
}

struct ThreadEnd {
  ~ThreadEnd() {
    dropThreadBlocks();
    threadBlocks.ending = true;
  }
};

// Before the thread keeps its first block: it will be given back at idle and at the end.
void registerThread() {
  ThreadBlocks& t = threadBlocks;
  t.registered = true;
  thread_local ThreadEnd end;
  (void)end;
  onDropThreadCaches(&dropThreadBlocks);
}

}  // namespace

void* framePoolAllocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0 || size > kFramePoolMaxBlock || align > kAlign) return nullptr;
  Region* r = region();
  if (!r) return nullptr;
  std::size_t index = kSizeOfStep[(size + kAlign - 1) / kAlign];
  std::uint16_t blockSize = kSizes[index];
  ThreadBlocks& t = threadBlocks;
  if (t.count[index] > 0) {
    void* p = t.kept[index];
    t.kept[index] = *static_cast<void**>(p);
    --t.count[index];
    return p;
  }
  Arena& a = threadArena(*r);
  std::lock_guard lock(a.mu);
  Run* run = a.room[index];
  if (!run) {
    run = takeRun(*r);
    if (!run) return nullptr;
    r->held.fetch_add(kRunBytes, std::memory_order_relaxed);
    run->arena = &a;
    run->size = blockSize;
    run->live = 0;
    run->cut = 0;
    run->freeBlocks = nullptr;
    link(a, *run);
  }
  void* p = run->freeBlocks;
  if (p) {
    run->freeBlocks = *static_cast<void**>(p);
  } else {
    p = runStart(*r, *run) + std::size_t{run->cut} * blockSize;
    ++run->cut;
  }
  ++run->live;
  if (!run->freeBlocks && (std::size_t{run->cut} + 1) * blockSize > kRunBytes) unlink(a, *run);
  return p;
}

bool framePoolFree(void* p) noexcept {
  char* base = regionBase.load(std::memory_order_acquire);
  if (base == nullptr) return false;
  // Unsigned: an address below the region is as far out of it as one above.
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(base);
  if (offset >= kRegionBytes) return false;
  Region& r = *region();
  Run& run = r.runs[offset / kRunBytes];
  ThreadBlocks& t = threadBlocks;
  std::size_t index = kSizeOfStep[run.size / kAlign];
  if (!t.ending && t.count[index] < kThreadKeeps) {
    if (!t.registered) registerThread();
    *static_cast<void**>(p) = t.kept[index];
    t.kept[index] = p;
    ++t.count[index];
    return true;
  }
  giveBack(run, p);
  return true;
}

void framePoolRelease() noexcept {
  char* base = regionBase.load(std::memory_order_acquire);
  if (base == nullptr) return;
  Region& r = *region();
  Run* empty = nullptr;
  for (Arena& a : r.arenas) {
    std::lock_guard lock(a.mu);
    for (Run*& head : a.room) {
      for (Run* run = head; run != nullptr;) {
        Run* next = run->next;
        if (run->live == 0) {
          unlink(a, *run);
          run->arena = nullptr;
          run->next = empty;
          empty = run;
        }
        run = next;
      }
    }
  }
  if (!empty) return;
  std::size_t count = 0;
  Run* last = empty;
  for (Run* run = empty; run != nullptr; run = run->next) {
    // Read as zeros when used again, which a run being cut from its front never looks at.
    ::madvise(runStart(r, *run), kRunBytes, MADV_DONTNEED);
    ++count;
    last = run;
  }
  r.held.fetch_sub(count * kRunBytes, std::memory_order_relaxed);
  std::lock_guard lock(r.mu);
  last->next = r.givenBack;
  r.givenBack = empty;
}

std::size_t framePoolBytesHeld() noexcept {
  return regionBase.load(std::memory_order_acquire) ? region()->held.load(std::memory_order_relaxed) : 0;
}

}  // namespace kestrane::net

#ifdef KESTRANE_FRAME_POOL_WRAP
// The program's own objects are linked with --wrap for these two: aligned allocations come
// from the pool where it serves them, and every free gives the pool's blocks back to it.
extern "C" {
void* __real_aligned_alloc(std::size_t align, std::size_t size);
void __real_free(void* p);

void* __wrap_aligned_alloc(std::size_t align, std::size_t size) {
  if (void* p = kestrane::net::framePoolAllocate(size, align)) return p;
  return __real_aligned_alloc(align, size);
}

void __wrap_free(void* p) {
  if (!kestrane::net::framePoolFree(p)) __real_free(p);
}
}
#endif
