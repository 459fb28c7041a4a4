#pragma once
// The NAME=VALUE list kind of the command line.

#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/flag.hpp"

namespace kestrane {

struct pair {
  std::string Name;
  std::string Value;
};

// Items of a repeatable NAME=VALUE option, in command-line order.
class pairList : public net::FlagValue {
 public:
  // Appends the pair split at the first "="; fails with "expected NAME=VALUE got '<arg>'".
  net::Result<void> Set(std::string_view text) override;
  std::string String() const override { return {}; }
  bool IsCumulative() const override { return true; }

  std::vector<pair> items;
};

// Declares the option's value as a new empty list and returns it.
pairList* pairs(net::Flag& option);

}  // namespace kestrane
