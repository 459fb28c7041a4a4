#pragma once
// The server core: start-up options, the one api object of the process, and its run operation.

#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/url.hpp"
#include "settings.hpp"
#include "ssl.hpp"

namespace kestrane {
namespace net {
class WebSocketConn;
}

// Start-up options, filled from the command line.
struct apiConfig {
  std::string Endpoint;
  std::string BindAddress;
  std::string AssetPath;
  std::string DataPath;
  bool SwarmSupport = false;
  bool TLSEnabled = false;
  std::string TLSCACertPath;
  std::string TLSCertPath;
  std::string TLSKeyPath;
};

class api {
 public:
  std::shared_ptr<const net::Url> endpoint;
  std::string bindAddress;
  std::string assetPath;
  std::string dataPath;
  std::shared_ptr<TLSConfig> tlsConfig;  // null when TLS is off

  // Builds the handler and serves it on bindAddress until SIGTERM or SIGINT, which end the
  // process with status 0 and cut the open connections; never returns.
  [[noreturn]] void run(const Settings& settings);

  // Guard, then token wrapper, then route table.
  net::HandlerPtr newHandler(const Settings& settings);

  // The relay for the endpoint's scheme; ends the process for an endpoint it cannot serve.
  net::HandlerPtr newAPIHandler();
  net::HandlerPtr newUnixHandler(std::string path);
  net::HandlerPtr newTCPHandler(net::Url url);
  net::HandlerPtr newTCPHandlerWithTLS(net::Url url);

  // Serves one terminal on an accepted WebSocket for as long as it lasts.
  net::asio::awaitable<void> execContainer(net::WebSocketConn& ws);
};

// Builds the core; ends the process when the endpoint is no URL or TLS files cannot be used.
api newAPI(apiConfig config);

}  // namespace kestrane
