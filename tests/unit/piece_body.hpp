#pragma once
// A request body for unit tests that arrives in pieces, as a slow client sends it.

#include <algorithm>
#include <string>

#include "net/http.hpp"

namespace kestrane::test {

// Hands out data at most `piece` bytes at a time, then ends with `end` (eof unless given).
class PieceBody final : public net::BodyReader {
 public:
  PieceBody(std::string data, std::size_t piece, net::error_code end = net::asio::error::eof)
      : data_(std::move(data)), piece_(piece), end_(end) {}

  net::asio::awaitable<std::size_t> read(net::asio::mutable_buffer buf, net::error_code& ec) override {
    if (pos_ == data_.size()) {
      ec = end_;
      co_return 0;
    }
    std::size_t n = std::min({buf.size(), data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, n, static_cast<char*>(buf.data()));
    pos_ += n;
    ec = {};
    co_return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  net::error_code end_;
};

}  // namespace kestrane::test
