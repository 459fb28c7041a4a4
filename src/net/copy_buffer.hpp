#pragma once
// Buffers for copying bodies between two connections, kept per thread between requests so
// that a relayed request does not allocate one.

#include <cstddef>
#include <memory>
#include <vector>

#include "net/asio.hpp"

namespace kestrane::net {

// Bodies move in pieces this large, so bulk transfers take few system calls.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Left uninitialised: only what a read fills is ever sent.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& pool = freeList();
    if (pool.empty()) {
      data_.reset(new char[kCopyBufferSize]);
    } else {
      data_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& pool = freeList();
    if (pool.size() < kPoolLimit) pool.push_back(std::move(data_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  asio::mutable_buffer buffer() { return asio::buffer(data_.get(), kCopyBufferSize); }
  char* data() { return data_.get(); }

 private:
  static constexpr std::size_t kPoolLimit = 16;
  static std::vector<std::unique_ptr<char[]>>& freeList() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
  }
  std::unique_ptr<char[]> data_;
};

}  // namespace kestrane::net
