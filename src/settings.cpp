// The settings endpoint: the Settings document as compact JSON.

#include "settings.hpp"

#include "net/json.hpp"

namespace kestrane {
namespace {

void appendPairs(std::string& out, const std::vector<pair>& items) {
  // An empty list is written as null, never as [].
  if (items.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"name\":";
    net::appendJsonString(out, items[i].Name);
    out += ",\"value\":";
    net::appendJsonString(out, items[i].Value);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::string encodeSettings(const Settings& settings) {
  std::string out = "{\"swarm\":";
  out += settings.Swarm ? "true" : "false";
  out += ",\"hiddenLabels\":";
  appendPairs(out, settings.HiddenLabels);
  out += ",\"registries\":";
  appendPairs(out, settings.Registries);
  out += "}\n";
  return out;
}

net::asio::awaitable<void> settingsHandler(net::ResponseWriter& w, net::Request&, const Settings& settings) {
  std::string body = encodeSettings(settings);
  net::error_code ec;
  // A client that went away gets nothing more; there is nothing else to do.
  co_await w.write(body, ec);
}

}  // namespace kestrane
