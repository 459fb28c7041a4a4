// Giving memory back leaves everything the process has written in place: relocated tables,
// the heap, and the code that runs after.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace
