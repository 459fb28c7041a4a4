// The route table of the server and the choice of the relay for the daemon endpoint.

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "api.hpp"
#include "csrf.hpp"
#include "net/file_server.hpp"
#include "net/log.hpp"
#include "net/mux.hpp"
#include "net/reverse_proxy.hpp"
#include "net/websocket.hpp"
#include "unix_handler.hpp"

namespace kestrane {

net::HandlerPtr api::newHandler(const Settings& settings) {
  auto mux = std::make_shared<net::ServeMux>();
  auto relay = newAPIHandler();
  auto guard = newCSRFHandler(dataPath);
  // The file server never serves the key file, whatever names it below the assets. Its
  // identity is taken once the key is in place, as loading may have replaced the file;
  // making the file server touches nothing, so coming after the key changes no failure.
  std::vector<net::FileId> hidden;
  if (auto key = net::fileIdOf(authKeyPath(dataPath))) hidden.push_back(*key);
  auto files = net::fileServer(assetPath, std::move(hidden));

  mux->handle("/", files);
  mux->handle("/dockerapi/", net::stripPrefix("/dockerapi", relay));
  mux->handle("/ws/exec", net::websocketServer([this](net::WebSocketConn& ws) { return execContainer(ws); }));
  // The settings are fixed for the life of the process; the route keeps its own copy.
  mux->handle("/settings", net::handlerFunc([settings](net::ResponseWriter& w, net::Request& r) {
                return settingsHandler(w, r, settings);
              }));
  return guard(newCSRFWrapper(mux));
}

net::HandlerPtr api::newAPIHandler() {
  // Selection works on a copy, so the shared endpoint keeps its scheme for the exec bridge.
  net::Url copy = *endpoint;
  if (copy.scheme == "tcp") {
    if (tlsConfig) return newTCPHandlerWithTLS(std::move(copy));
    return newTCPHandler(std::move(copy));
  }
  if (copy.scheme == "unix") {
    struct stat st {};
    if (::stat(copy.path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) net::fatal("Unix socket " + copy.path + " does not exist");
      net::fatal("stat " + copy.path + ": " + net::errnoText(err));
    }
    return newUnixHandler(copy.path);
  }
  net::fatal("Bad Docker enpoint: " + copy.string() + ". Only unix:// and tcp:// are supported.");
}

net::HandlerPtr api::newUnixHandler(std::string path) { return std::make_shared<unixHandler>(std::move(path)); }

net::HandlerPtr api::newTCPHandler(net::Url url) {
  url.scheme = "http";
  return net::newSingleHostReverseProxy(std::move(url), net::defaultTransport());
}

net::HandlerPtr api::newTCPHandlerWithTLS(net::Url url) {
  url.scheme = "https";
  return net::newSingleHostReverseProxy(std::move(url), net::newTLSTransport(tlsConfig));
}

}  // namespace kestrane
