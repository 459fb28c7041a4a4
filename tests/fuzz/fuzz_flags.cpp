// The command-line parser with the program's own options: any argument list ends in values,
// help, version or an error message, never in a crash; an error is said in the parser's
// form; values of the NAME=VALUE lists are split at their first "=".
//
// Input: the arguments, separated by NUL bytes; the first byte also gives the help width.

#include "flags.hpp"
#include "fuzz_support.hpp"
#include "net/flag.hpp"

namespace net = kestrane::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::text(data, size);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  net::FlagParser cli("/usr/local/bin/kestrane");
  cli.version("1.5.0");
  cli.flag("host", "Dockerd endpoint").shortName('H').defaultValue("unix:///var/run/docker.sock").text();
  cli.flag("bind", "Address and port to serve Kestrane").shortName('p').defaultValue(":9000").text();
  cli.flag("assets", "Path to the assets").shortName('a').defaultValue(".").text();
  cli.flag("data", "Path to the data").shortName('d').defaultValue(".").text();
  cli.flag("tlsverify", "TLS support").defaultValue("false").boolean();
  cli.flag("tlscacert", "Path to the CA").defaultValue("/certs/ca.pem").text();
  cli.flag("tlscert", "Path to the TLS certificate file").defaultValue("/certs/cert.pem").text();
  cli.flag("tlskey", "Path to the TLS key").defaultValue("/certs/key.pem").text();
  cli.flag("swarm", "Swarm cluster support").shortName('s').defaultValue("false").boolean();
  const kestrane::pairList* labels =
      kestrane::pairs(cli.flag("hide-label", "Hide containers with a specific label in the UI").shortName('l'));
  const kestrane::pairList* registries = kestrane::pairs(cli.flag("registries", "Supported Docker registries").shortName('r'));

  net::ParseOutcome outcome = cli.parse(args);
  if (outcome.exitStatus) {
    fuzz::check(*outcome.exitStatus == 0 || *outcome.exitStatus == 1, "an exit status other than 0 or 1");
    if (*outcome.exitStatus == 1) {
      fuzz::check(outcome.err.starts_with("kestrane: error: ") && outcome.err.ends_with(", try --help\n"),
                  "an error not in the parser's form", outcome.err);
    }
  } else {
    for (const auto* list : {labels, registries}) {
      for (const auto& p : list->items) {
        fuzz::check(p.Name.find('=') == std::string::npos, "a list item's name holds a \"=\"", p.Name);
      }
    }
  }
  int width = size > 0 ? data[0] : 80;
  (void)cli.helpText(width);
  (void)cli.manPage();
  return 0;
}
