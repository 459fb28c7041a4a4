#pragma once
// The static file server over one directory.

#include <string>

#include "net/http.hpp"

namespace kestrane::net {

// Serves the files below root: index.html for directories (else a listing), redirects for
// the canonical forms, content types, Last-Modified, conditional requests and byte ranges.
HandlerPtr fileServer(std::string root);

}  // namespace kestrane::net
