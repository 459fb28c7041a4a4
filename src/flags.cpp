// The NAME=VALUE list kind of the repeatable options.
#include "flags.hpp"

namespace kestrane {

net::Result<void> pairList::Set(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return net::Error{"expected NAME=VALUE got '" + std::string(text) + "'"};
  // Only the first "=" splits: the value keeps any further ones, and neither part is trimmed.
  items.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  return {};
}

pairList* pairs(net::Flag& option) {
  auto list = std::make_unique<pairList>();
  pairList* items = list.get();
  option.setValue(std::move(list));
  return items;
}

}  // namespace kestrane
