// Returning idle memory: malloc_trim for the heap, MADV_DONTNEED for clean file mappings.

#include "net/memory_trim.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kestrane::net {

void trimFreeMemory() { ::malloc_trim(0); }

void shedCodePages() {
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return;
  char line[512];
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool candidate = false;
  bool dirty = false;
  auto shed = [&] {
    if (candidate && !dirty && end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    candidate = false;
  };
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long a = 0;
    unsigned long b = 0;
    char perms[5] = {};
    unsigned long long offset = 0;
    unsigned long inode = 0;
    char dev[16] = {};
    if (std::sscanf(line, "%lx-%lx %4s %llx %15s %lu", &a, &b, perms, &offset, dev, &inode) == 6) {
      shed();
      start = a;
      end = b;
      // Private file mappings that cannot be written: code and read-only data. Whether any
      // of their pages were written before (relocations, then made read-only) shows below.
      candidate = inode != 0 && perms[1] == '-' && perms[3] == 'p';
      dirty = false;
      continue;
    }
    unsigned long kb = 0;
    // Pages copied on write (and swapped out since) would be lost: such a mapping is left
    // whole. Dirty pages of the file itself (a binary just written) are the file's, not ours.
    if (std::sscanf(line, "Anonymous: %lu kB", &kb) == 1 || std::sscanf(line, "Swap: %lu kB", &kb) == 1) {
      if (kb != 0) dirty = true;
    }
  }
  shed();
  std::fclose(f);
}

}  // namespace kestrane::net
