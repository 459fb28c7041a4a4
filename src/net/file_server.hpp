#pragma once
// The static file server over one directory.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace kestrane::net {

// What every name of one file shares: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file that path names, symbolic links followed; nothing when it cannot
// be examined.
std::optional<FileId> fileIdOf(const std::string& path);

// Serves the files below root: index.html for directories (else a listing), redirects for
// the canonical forms, content types, Last-Modified, conditional requests and byte ranges.
// A file in `hidden` is never served under any name (a link, an escape, a second hard link):
// it is answered exactly as a missing file is, and is no directory's index.
HandlerPtr fileServer(std::string root, std::vector<FileId> hidden = {});

}  // namespace kestrane::net
