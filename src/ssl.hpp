#pragma once
// The TLS client configuration used toward the daemon: one client certificate and the CA pool.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace kestrane {

// Read-only after start-up; each connection sets its own server name and verification host.
using TLSConfig = boost::asio::ssl::context;

// Loads the key pair and the CA pool; ends the process when they cannot be read or used.
std::shared_ptr<TLSConfig> newTLSConfig(const std::string& caPath, const std::string& certPath,
                                        const std::string& keyPath);

}  // namespace kestrane
