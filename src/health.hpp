#pragma once
// The health probe: asks a running server on its bind address whether it serves, for container
// health checks in an image that has no shell or HTTP client of its own.

#include <string_view>

namespace kestrane {

// One GET of "/settings" on the server listening at bindAddress (the --bind form; an address of
// all interfaces is reached on the loopback). 0 when it answers 200 within a few seconds, else
// 1 after one log line saying why.
int checkHealth(std::string_view bindAddress);

}  // namespace kestrane
