#pragma once
// The process log: one line per message on standard error, prefixed with the local date and time.

#include <string_view>

namespace kestrane::net {

// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error as a single write.
void log(std::string_view message);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kestrane::net
