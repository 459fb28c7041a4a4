#pragma once
// A command-line flag parser: long and short options, defaults, boolean negation, repeatable
// custom value kinds, and its own help, manual page and version output.

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace kestrane::net {

// A custom value kind, as the parser calls it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsCumulative() const { return false; }
};

class Flag;

}  // namespace kestrane::net
