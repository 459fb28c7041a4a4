#pragma once
// The settings document the UI reads at /settings.

#include "flags.hpp"
#include "net/http.hpp"

namespace kestrane {

struct Settings {
  bool Swarm = false;
  std::vector<pair> HiddenLabels;
  std::vector<pair> Registries;
};

// The compact JSON form of the settings followed by a newline.
std::string encodeSettings(const Settings& settings);

// Writes the settings document; sets no header and no status.
net::asio::awaitable<void> settingsHandler(net::ResponseWriter& w, net::Request& r, const Settings& settings);

}  // namespace kestrane
