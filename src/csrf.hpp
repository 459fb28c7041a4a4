#pragma once
// Request forgery protection: the persisted auth key, the guard and the token wrapper.

#include <functional>
#include <string>

#include "net/http.hpp"

namespace kestrane {

// Wraps one handler in the guard.
using CSRFFactory = std::function<net::HandlerPtr(net::HandlerPtr)>;

// Loads dataPath + "/authKey.dat", or makes and stores a new key; ends the process when a
// new key cannot be stored.
std::string newAuthKey(const std::string& dataPath);

// Loads or creates the key, then returns the guard factory.
CSRFFactory newCSRFHandler(const std::string& dataPath);

// Sets "X-CSRF-Token" to the request's masked token, then calls inner.
net::HandlerPtr newCSRFWrapper(net::HandlerPtr inner);

}  // namespace kestrane
