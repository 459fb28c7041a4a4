// The frame pool: blocks that do not overlap, whole runs going back to the system once
// empty and never while a block is out, frees from any thread, and the program's aligned
// allocations routed through it where no sanitizer owns the heap.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.hpp"
#include "net/connection.hpp"
#include "net/frame_pool.hpp"
#include "net/parking.hpp"
#include "net/recycled.hpp"
#include "net/server.hpp"

namespace net = kestrane::net;
using namespace std::chrono_literals;

namespace {

// What the pool holds once every block kept by this thread has gone back and empty runs have
// been given back.
std::size_t settledBytes() {
  net::dropThreadCaches();
  net::framePoolRelease();
  return net::framePoolBytesHeld();
}

bool resident(const void* p) {
  long page = ::sysconf(_SC_PAGESIZE);
  auto start = reinterpret_cast<std::uintptr_t>(p) & ~static_cast<std::uintptr_t>(page - 1);
  unsigned char v = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), static_cast<std::size_t>(page), &v), 0);
  return (v & 1) != 0;
}

struct Block {
  unsigned char* p;
  std::size_t size;
  unsigned char fill;
};

void fill(const Block& b) { std::memset(b.p, b.fill, b.size); }

bool intact(const Block& b) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.fill) return false;
  }
  return true;
}

TEST(FramePool, ServesSizesItHasAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::size_t size, align;
    bool served;
  };
  const Case cases[] = {
      {"smallest", 1, 16, true},
      {"a block size exactly", 384, 16, true},
      {"just past a block size", 385, 8, true},
      {"largest", net::kFramePoolMaxBlock, 16, true},
      {"past the largest", net::kFramePoolMaxBlock + 1, 16, false},
      {"empty", 0, 16, false},
      // Wider alignment than the blocks have: the heap serves it.
      {"aligned to 64", 128, 64, false},
  };
  std::vector<Block> blocks;
  unsigned char n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = net::framePoolAllocate(c.size, c.align);
    EXPECT_EQ(p != nullptr, c.served);
    if (!p) continue;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    // Many of the same size, each written whole: a block that overlapped another would
    // spoil it.
    for (int i = 0; i < 40; ++i) {
      Block b{static_cast<unsigned char*>(i == 0 ? p : net::framePoolAllocate(c.size, c.align)), c.size, n++};
      ASSERT_NE(b.p, nullptr);
      fill(b);
      blocks.push_back(b);
    }
  }
  for (const Block& b : blocks) EXPECT_TRUE(intact(b)) << "block of " << b.size;
  for (const Block& b : blocks) EXPECT_TRUE(net::framePoolFree(b.p));

  int onStack = 0;
  void* heap = std::malloc(64);
  EXPECT_FALSE(net::framePoolFree(&onStack));
  EXPECT_FALSE(net::framePoolFree(heap));
  EXPECT_FALSE(net::framePoolFree(nullptr));
  std::free(heap);
}

TEST(FramePool, EmptyRunsGoBackAndRunsInUseStay) {
  std::size_t before = settledBytes();
  // A burst: many runs of one size, then all but one block freed.
  std::vector<Block> burst;
  for (int i = 0; i < 2000; ++i) {
    Block b{static_cast<unsigned char*>(net::framePoolAllocate(896, 16)), 896, static_cast<unsigned char>(i)};
    ASSERT_NE(b.p, nullptr);
    fill(b);
    burst.push_back(b);
  }
  EXPECT_GE(net::framePoolBytesHeld(), before + 1000 * 896);
  Block kept = burst[1000];
  for (const Block& b : burst) {
    if (b.p != kept.p) net::framePoolFree(b.p);
  }
  std::size_t after = settledBytes();
  // Only the run of the block still out stays, and that block is untouched.
  EXPECT_LE(after, before + 16 * 1024);
  EXPECT_TRUE(intact(kept));
  EXPECT_TRUE(resident(kept.p));
  EXPECT_FALSE(resident(burst.front().p));
  EXPECT_FALSE(resident(burst.back().p));

  // Runs given back are used again, and are as good as new.
  std::vector<Block> again;
  for (int i = 0; i < 2000; ++i) {
    Block b{static_cast<unsigned char*>(net::framePoolAllocate(200, 16)), 200, static_cast<unsigned char>(i + 7)};
    ASSERT_NE(b.p, nullptr);
    fill(b);
    again.push_back(b);
  }
  for (const Block& b : again) ASSERT_TRUE(intact(b));
  EXPECT_TRUE(intact(kept));
  for (const Block& b : again) net::framePoolFree(b.p);
  net::framePoolFree(kept.p);
  EXPECT_LE(settledBytes(), before);
}

// Sizes the way Asio asks for them (a multiple of four, one byte past it): the runs holding
// many blocks of one size take little more than the blocks themselves.
TEST(FramePool, BlocksFitTheirSizes) {
  for (std::size_t size : {241, 481, 1041, 1501, 2101}) {
    SCOPED_TRACE(size);
    std::size_t before = settledBytes();
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
      blocks.push_back(net::framePoolAllocate(size, 16));
      ASSERT_NE(blocks.back(), nullptr);
    }
    std::size_t held = net::framePoolBytesHeld() - before;
    EXPECT_LE(held, blocks.size() * size * 9 / 8 + 16 * 1024);
    for (void* p : blocks) net::framePoolFree(p);
  }
}

// Blocks taken on one thread and freed on another, while that one takes its own; threads
// that end give back what they kept.
TEST(FramePool, FreesFromOtherThreads) {
  std::size_t before = settledBytes();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 3000;
  std::vector<std::vector<Block>> made(kThreads);
  auto make = [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t));
    for (int i = 0; i < kBlocks; ++i) {
      std::size_t size = 1 + rng() % 3000;
      Block b{static_cast<unsigned char*>(net::framePoolAllocate(size, 16)), size, static_cast<unsigned char>(rng())};
      if (!b.p) continue;
      fill(b);
      made[static_cast<std::size_t>(t)].push_back(b);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(make, t);
  for (auto& th : threads) th.join();
  threads.clear();
  // Each thread frees the blocks of the next while making more of its own.
  std::vector<std::vector<Block>> second(kThreads);
  bool spoiled[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& theirs = made[static_cast<std::size_t>((t + 1) % kThreads)];
      std::mt19937 rng(static_cast<unsigned>(t + 100));
      for (const Block& b : theirs) {
        if (!intact(b)) spoiled[t] = true;
        net::framePoolFree(b.p);
        std::size_t size = 1 + rng() % 3000;
        Block mine{static_cast<unsigned char*>(net::framePoolAllocate(size, 16)), size, static_cast<unsigned char>(rng())};
        if (!mine.p) continue;
        fill(mine);
        second[static_cast<std::size_t>(t)].push_back(mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_FALSE(spoiled[t]) << "thread " << t;
  for (auto& list : second) {
    for (const Block& b : list) {
      EXPECT_TRUE(intact(b));
      net::framePoolFree(b.p);
    }
  }
  EXPECT_LE(settledBytes(), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The program's own aligned allocations (Asio's frames and operations) come from the pool,
// and free gives them back to it; other memory is freed as before.
TEST(FramePool, TakesTheProgramsAlignedAllocations) {
  std::size_t before = settledBytes();
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(std::aligned_alloc(16, 512));
  EXPECT_GE(net::framePoolBytesHeld(), before + 100 * 512);
  for (void* p : blocks) std::free(p);
  std::free(std::malloc(100));
  std::free(std::aligned_alloc(64, 64));
  EXPECT_LE(settledBytes(), before);
}

net::asio::awaitable<void> serveHello(net::ResponseWriter& w, net::Request& r) {
  net::error_code ec;
  co_await w.write("hello " + r.url.path, ec);
}

// A server's connections take their frames from the pool while they are served; once they
// are all parked and the server has fallen idle, the runs those frames filled go back.
TEST(FramePool, IdleServerGivesBackWhatItsConnectionsTook) {
  net::setIdleSweepPeriod(20ms);
  net::Server server(net::handlerFunc(serveHello));
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  int port = server.port();
  std::thread serving([&] { server.serve(2); });
  // Once it has served: what the server keeps for as long as it runs (its listeners' and
  // idle checks' frames) is there, and some of what one connection took.
  {
    harness::HttpConnection first(port);
    ASSERT_TRUE(first.send(harness::buildRequest("GET", "/first", port)));
    ASSERT_TRUE(first.read());
  }
  std::size_t before = net::framePoolBytesHeld();

  constexpr int kConns = 300;
  std::vector<std::unique_ptr<harness::HttpConnection>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<harness::HttpConnection>(port));
    ASSERT_TRUE(conns.back()->send(harness::buildRequest("GET", "/c" + std::to_string(i), port)));
  }
  for (int i = 0; i < kConns; ++i) {
    auto r = conns[static_cast<std::size_t>(i)]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello /c" + std::to_string(i));
  }
  // Runs emptied by parking are given back only at the idle check, so this is the peak.
  EXPECT_GE(net::framePoolBytesHeld(), before + kConns * 256);
  auto settled = [&] {
    return net::parkedConnections() == kConns && net::framePoolBytesHeld() <= before + 16 * 1024;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(settled()) << net::parkedConnections() << " parked, " << net::framePoolBytesHeld() << " bytes held, "
                         << before << " before";

  server.stop();
  serving.join();
  net::setIdleSweepPeriod(1s);
}
#endif

}  // namespace
