#pragma once
// Buffers for copying bodies between two connections, kept per thread between requests so
// that a relayed request does not allocate one.

#include <cstddef>
#include <memory>

#include "net/asio.hpp"
#include "net/recycle.hpp"

namespace kestrane::net {

// Bodies move in pieces this large, so bulk transfers take few system calls.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Left uninitialised: only what a read fills is ever sent.
class CopyBuffer {
 public:
  CopyBuffer() : data_(Cache::take()) {
    if (!data_) data_.reset(new char[kCopyBufferSize]);
  }
  ~CopyBuffer() { Cache::give(std::move(data_)); }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  asio::mutable_buffer buffer() { return asio::buffer(data_.get(), kCopyBufferSize); }
  char* data() { return data_.get(); }

 private:
  using Cache = ThreadCache<std::unique_ptr<char[]>, 16, CopyBuffer>;
  std::unique_ptr<char[]> data_;
};

}  // namespace kestrane::net
