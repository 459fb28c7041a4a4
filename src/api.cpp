// The server core: newAPI turns the start-up options into the api object; run serves it.

#include "api.hpp"

#include "net/log.hpp"
#include "net/server.hpp"

namespace kestrane {

api newAPI(apiConfig config) {
  auto endpoint = net::parseUrl(config.Endpoint);
  if (!endpoint) net::fatal(endpoint.error().text);

  api a;
  a.endpoint = std::make_shared<const net::Url>(std::move(endpoint).value());
  if (config.TLSEnabled) {
    a.tlsConfig = newTLSConfig(config.TLSCACertPath, config.TLSCertPath, config.TLSKeyPath);
  }
  a.bindAddress = std::move(config.BindAddress);
  a.assetPath = std::move(config.AssetPath);
  a.dataPath = std::move(config.DataPath);
  return a;
}

void api::run(const Settings& settings) {
  net::ignoreSigpipe();
  net::Server server(newHandler(settings));
  if (auto listening = server.listen(bindAddress); !listening) net::fatal(listening.error().text);
  server.serve(net::usableCpus());
  net::fatal("http: server stopped");
}

}  // namespace kestrane
