// Entry point: declares the command-line options, turns them into the start-up options and the
// settings document, and hands both to the server core.
#include "api.hpp"
#include "flags.hpp"
#include "health.hpp"
#include "net/flag.hpp"
#include "settings.hpp"

using namespace kestrane;

int main(int argc, char** argv) {
  net::FlagParser cli(argc > 0 ? argv[0] : "");
  cli.version(KESTRANE_VERSION);
  const std::string* endpoint =
      cli.flag("host", "Dockerd endpoint").shortName('H').defaultValue("unix:///var/run/docker.sock").text();
  const std::string* bindAddress =
      cli.flag("bind", "Address and port to serve Kestrane").shortName('p').defaultValue(":9000").text();
  const std::string* assetPath = cli.flag("assets", "Path to the assets").shortName('a').defaultValue(".").text();
  const std::string* dataPath = cli.flag("data", "Path to the data").shortName('d').defaultValue(".").text();
  const bool* tlsVerify = cli.flag("tlsverify", "TLS support").defaultValue("false").boolean();
  const std::string* tlsCACert = cli.flag("tlscacert", "Path to the CA").defaultValue("/certs/ca.pem").text();
  const std::string* tlsCert =
      cli.flag("tlscert", "Path to the TLS certificate file").defaultValue("/certs/cert.pem").text();
  const std::string* tlsKey = cli.flag("tlskey", "Path to the TLS key").defaultValue("/certs/key.pem").text();
  const bool* swarm = cli.flag("swarm", "Swarm cluster support").shortName('s').defaultValue("false").boolean();
  const pairList* hiddenLabels =
      pairs(cli.flag("hide-label", "Hide containers with a specific label in the UI").shortName('l'));
  const pairList* registries = pairs(cli.flag("registries", "Supported Docker registries").shortName('r'));
  // For the container image's HEALTHCHECK, which has no shell or HTTP client to run.
  const bool* healthcheck =
      cli.flag("healthcheck", "Check that a server answers on the bind address, then exit.").hidden().boolean();

  cli.parseOrExit(argc, argv);
  if (*healthcheck) return checkHealth(*bindAddress);

  apiConfig config{
      .Endpoint = *endpoint,
      .BindAddress = *bindAddress,
      .AssetPath = *assetPath,
      .DataPath = *dataPath,
      .SwarmSupport = *swarm,
      .TLSEnabled = *tlsVerify,
      .TLSCACertPath = *tlsCACert,
      .TLSCertPath = *tlsCert,
      .TLSKeyPath = *tlsKey,
  };
  Settings settings{
      .Swarm = *swarm,
      .HiddenLabels = hiddenLabels->items,
      .Registries = registries->items,
  };
  newAPI(std::move(config)).run(settings);
}
