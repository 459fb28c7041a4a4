#pragma once
// Error values that carry the text that reaches the log, and the result type built on them.

#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace kestrane::net {

struct Error {
  std::string text;
};

// Called by Result<T>::value() on an error: a bug in the caller, so it throws.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

template <class T>
using Result = boost::system::result<T, Error>;

// The system's reason in the log's style: lower case first letter ("connection refused").
inline std::string reasonText(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
inline std::string errnoText(int err) { return reasonText(std::strerror(err)); }
inline std::string errorText(const boost::system::error_code& ec) { return reasonText(ec.message()); }

}  // namespace kestrane::net
