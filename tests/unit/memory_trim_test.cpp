// Giving memory back leaves everything the process has written in place (relocated tables,
// the heap, the code that runs after) and drops what it may: clean pages of read-only files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/memory_trim.hpp"

namespace net = kestrane::net;

namespace {

// Pointers in a position-independent binary are written at load time into pages that are
// then made read-only: the pages the shedding must leave alone.
const char* const kNames[] = {"alpha", "beta", "gamma"};

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square final : Shape {
  int sides() const override { return 4; }
};

TEST(MemoryTrim, ShedKeepsRelocatedDataAndHeap) {
  auto kept = std::make_unique<std::string>(100000, 'k');
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  { std::string freed(1 << 20, 'f'); }
  net::trimFreeMemory();
  net::shedCodePages();
  EXPECT_EQ(std::string_view(kNames[0]), "alpha");
  EXPECT_EQ(std::string_view(kNames[2]), "gamma");
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_EQ(kept->size(), 100000u);
  EXPECT_EQ((*kept)[99999], 'k');
  // Twice in a row, as an idle server may.
  net::shedCodePages();
  EXPECT_EQ(std::string_view(kNames[1]), "beta");
}

// One mapping as /proc/PID/smaps shows it: the head line, then the counts given (in kB).
std::string mapping(std::string_view head, std::string_view counts) {
  std::string out(head);
  out += "\nSize:                132 kB\nKernelPageSize:        4 kB\n";
  out += counts;
  out += "VmFlags: rd ex mr mw me\n";
  return out;
}

constexpr std::string_view kClean = "Rss:                 64 kB\nAnonymous:             0 kB\nSwap:                  0 kB\n";

TEST(MemoryTrim, ShedsOnlyCleanPrivateReadOnlyFileMappings) {
  struct Case {
    std::string_view name, head, counts;
    bool shed;
  };
  const Case cases[] = {
      {"code", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/lib/libx.so", kClean, true},
      {"constants", "7f0000000000-7f0000021000 r--p 00000000 fe:01 1234   /usr/lib/libx.so", kClean, true},
      // A binary replaced on disk while it runs keeps its pages in the old inode.
      {"deleted file", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/bin/x (deleted)", kClean, true},
      {"path with blanks", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /opt/my app/x", kClean, true},
      // Relocated tables made read-only after the loader wrote them: their pages exist only here.
      {"relocated", "7f0000000000-7f0000021000 r--p 00010000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                 64 kB\nAnonymous:            64 kB\nSwap:                  0 kB\n", false},
      {"swapped copies", "7f0000000000-7f0000021000 r--p 00010000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                  0 kB\nAnonymous:             0 kB\nSwap:                  8 kB\n", false},
      {"writable", "7f0000000000-7f0000021000 rw-p 00020000 fe:01 1234   /usr/lib/libx.so", kClean, false},
      {"shared", "7f0000000000-7f0000021000 r--s 00000000 fe:01 1234   /dev/shm/x", kClean, false},
      {"anonymous", "7f0000000000-7f0000021000 r--p 00000000 00:00 0 ", kClean, false},
      {"stack", "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]", kClean, false},
      {"nothing resident", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                  0 kB\nAnonymous:             0 kB\nSwap:                  0 kB\n", false},
      // A text cut short before the counts that could forbid the drop.
      {"no anonymous count", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                 64 kB\n", false},
      {"no swap count", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                 64 kB\nAnonymous:             0 kB\n", false},
      {"unreadable count", "7f0000000000-7f0000021000 r-xp 00002000 fe:01 1234   /usr/lib/libx.so",
       "Rss:                 64 kB\nAnonymous:             ? kB\nSwap:                  0 kB\n", false},
      {"unreadable head", "7f0000000000-7f00000210zz r-xp 00002000 fe:01 1234   /usr/lib/libx.so", kClean, false},
      {"no inode", "7f0000000000-7f0000021000 r-xp 00002000 fe:01", kClean, false},
  };
  const net::AddressRange range{0x7f0000000000, 0x7f0000021000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = net::sheddableMappings(mapping(c.head, c.counts));
    EXPECT_EQ(got, c.shed ? std::vector<net::AddressRange>{range} : std::vector<net::AddressRange>{});
  }

  // All of them in one text, each at addresses of its own: what one mapping showed never
  // carries over to the next, and a mapping after a line that could not be read is still seen.
  constexpr std::string_view kRange = "7f0000000000-7f0000021000";
  std::string all;
  std::vector<net::AddressRange> want;
  std::uintptr_t start = 0x10000000;
  for (const Case& c : cases) {
    std::string head(c.head);
    if (auto at = head.find(kRange); at != std::string::npos) {
      char text[64];
      std::snprintf(text, sizeof text, "%lx-%lx", static_cast<unsigned long>(start),
                    static_cast<unsigned long>(start + 0x21000));
      head.replace(at, kRange.size(), text);
    }
    all += mapping(head, c.counts);
    if (c.shed) want.push_back({start, start + 0x21000});
    start += 0x100000;
  }
  EXPECT_EQ(net::sheddableMappings(all), want);
}

// The resident pages of this process's mappings that shedding may drop, in kB.
unsigned long sheddableResidentKb() {
  std::ifstream in("/proc/self/smaps");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned long kb = 0;
  std::size_t pos = 0;
  auto ranges = net::sheddableMappings(text);
  for (const auto& r : ranges) {
    char head[64];
    std::snprintf(head, sizeof head, "%lx-%lx ", static_cast<unsigned long>(r.start), static_cast<unsigned long>(r.end));
    pos = text.find(head, pos);
    auto rss = text.find("\nRss:", pos);
    kb += std::strtoul(text.c_str() + rss + 5, nullptr, 10);
  }
  return kb;
}

TEST(MemoryTrim, ShedDropsResidentCode) {
  unsigned long before = sheddableResidentKb();
  ASSERT_GT(before, 0u);
  net::shedCodePages();
  // What runs from here on (this test, the reading of smaps) maps some of it back.
  EXPECT_LT(sheddableResidentKb(), before / 2);
}

}  // namespace
