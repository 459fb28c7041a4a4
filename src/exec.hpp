#pragma once
// The exec terminal bridge: joins a browser WebSocket to a started exec instance.

#include <string>

namespace kestrane {

// The body of the exec start call.
struct execConfig {
  bool Tty = true;
  bool Detach = false;
};

// {"Tty":true,"Detach":false}
std::string encodeExecConfig(const execConfig& config);

}  // namespace kestrane
