#pragma once
// The relay over the daemon's Unix socket: one new connection per request.

#include <string>

#include "net/dial.hpp"
#include "net/http.hpp"

namespace kestrane {

class unixHandler final : public net::Handler {
 public:
  explicit unixHandler(std::string socketPath) : path(std::move(socketPath)), address_(path) {}
  net::asio::awaitable<void> serveHTTP(net::ResponseWriter& w, net::Request& r) override;

  const std::string path;

 private:
  const net::LocalAddress address_;
};

// Appends every value of every header of src to dst, never replacing.
void copyHeader(net::Headers& dst, const net::Headers& src);
// The same, taking the values of a set that is not needed afterwards.
void copyHeader(net::Headers& dst, net::Headers&& src);

}  // namespace kestrane
