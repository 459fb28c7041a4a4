#pragma once
// Error values that carry the text that reaches the log, and the result type built on them.

#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>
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

}  // namespace kestrane::net
