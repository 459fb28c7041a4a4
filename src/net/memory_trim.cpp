// Returning idle memory: the frame pool's empty runs and malloc_trim for the heap,
// MADV_DONTNEED for clean file mappings.

#include "net/memory_trim.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

#include "net/frame_pool.hpp"

namespace kestrane::net {
namespace {

// Room for the smaps text of several thousand mappings; a longer text is read this far.
constexpr std::size_t kMaxSmapsBytes = 8 << 20;

// Reads a number at the front of s in the given base and moves s past it.
template <class T>
bool takeNumber(std::string_view& s, T& out, int base) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

// Follows an smaps text line by line: a head line per mapping
// ("start-end perms offset dev inode path"), then one "Name: value kB" line per count.
class SmapsScan {
 public:
  void line(std::string_view l) {
    if (l.empty()) return;
    char c = l.front();
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      close();
      open(l);
      return;
    }
    if (!candidate_) return;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = l.substr(0, colon);
    if (name != "Rss" && name != "Anonymous" && name != "Swap") return;
    std::string_view rest = l.substr(colon + 1);
    skipBlanks(rest);
    unsigned long kb = 0;
    if (!takeNumber(rest, kb, 10)) {
      candidate_ = false;
      return;
    }
    if (name == "Rss") {
      sawRss_ = true;
      resident_ = kb != 0;
    } else if (name == "Anonymous") {
      sawAnonymous_ = true;
      // Pages copied on write (relocated data) exist only here: the mapping is left whole.
      if (kb != 0) candidate_ = false;
    } else {
      sawSwap_ = true;
      // Copied pages swapped out since would be lost just the same.
      if (kb != 0) candidate_ = false;
    }
  }

  std::vector<AddressRange> finish() {
    close();
    return std::move(out_);
  }

 private:
  void open(std::string_view l) {
    candidate_ = sawRss_ = sawAnonymous_ = sawSwap_ = resident_ = false;
    unsigned long long offset = 0;
    unsigned long inode = 0;
    if (!takeNumber(l, range_.start, 16) || !takeChar(l, '-') || !takeNumber(l, range_.end, 16) ||
        !takeChar(l, ' ') || l.size() < 5 || l[4] != ' ') {
      return;
    }
    std::string_view perms = l.substr(0, 4);
    l.remove_prefix(5);
    if (!takeNumber(l, offset, 16) || !takeChar(l, ' ')) return;
    auto devEnd = l.find(' ');
    if (devEnd == std::string_view::npos) return;
    l.remove_prefix(devEnd + 1);
    if (!takeNumber(l, inode, 10)) return;
    // Private file mappings that cannot be written: code and read-only data. Whether any of
    // their pages were written before (relocations, then made read-only) shows in the counts.
    candidate_ = inode != 0 && perms[1] == '-' && perms[3] == 'p' && range_.end > range_.start;
  }

  // A mapping is dropped only once every count that could forbid it has been read, so a
  // text cut short never sheds the mapping it ends in.
  void close() {
    if (candidate_ && sawRss_ && sawAnonymous_ && sawSwap_ && resident_) out_.push_back(range_);
    candidate_ = false;
  }

  AddressRange range_;
  bool candidate_ = false;
  bool sawRss_ = false;
  bool sawAnonymous_ = false;
  bool sawSwap_ = false;
  bool resident_ = false;
  std::vector<AddressRange> out_;
};

}  // namespace

void trimFreeMemory() {
  framePoolRelease();
  ::malloc_trim(0);
}

std::vector<AddressRange> sheddableMappings(std::string_view smaps) {
  SmapsScan scan;
  while (!smaps.empty()) {
    auto nl = smaps.find('\n');
    scan.line(smaps.substr(0, nl));
    if (nl == std::string_view::npos) break;
    smaps.remove_prefix(nl + 1);
  }
  return scan.finish();
}

// The whole text is read before any page is dropped, and the reading and scanning use no
// library code beyond read(2): otherwise the scan's own code (stdio, the scanf family) would
// be mapped in again, in whole fault-around windows, by the lines that follow each drop. The
// buffer is a mapping of its own, gone afterwards; from the heap, a block this size would
// raise the allocator's threshold for returning large blocks to the system.
void shedCodePages() {
  int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mem = ::mmap(nullptr, kMaxSmapsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) {
    ::close(fd);
    return;
  }
  char* buf = static_cast<char*>(mem);
  std::size_t used = 0;
  bool failed = false;
  while (used < kMaxSmapsBytes) {
    ssize_t n = ::read(fd, buf + used, kMaxSmapsBytes - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!failed) {
    for (const AddressRange& r : sheddableMappings({buf, used})) {
      ::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
    }
  }
  ::munmap(mem, kMaxSmapsBytes);
}

}  // namespace kestrane::net
