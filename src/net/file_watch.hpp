#pragma once
// One thread's watch on the files it keeps open and on the directories their names pass
// through, so that a kept file can be served without looking its name up again.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrane::net {

// Changes are queued by the kernel before the call that makes them returns, so a look at the
// queue made after a change has completed always finds it: there is no window in which a
// kept file is served from before a change. Not reported: writes through a shared memory
// mapping and a file system mounted over a directory on the way, neither of which is how an
// assets tree is updated.
class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch() { close(); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // True while the watch holds an instance whose reports can be read.
  bool active() const { return fd_ >= 0; }

  // Reads the reports queued since the last call, without waiting: true when any of them may
  // concern a watched name (reports lost to a full queue count as such). Every name must then
  // be watched again before it is trusted.
  bool changed();

  // Watches `path` (absolute and clean: no ".", "..", or doubled slashes) and every directory
  // from "/" down to it. Above the first `rootLen` characters (the served tree) only changes
  // to the names that lead down to the tree count. False when a name on the way is a symbolic
  // link, lies on a network file system, or cannot be watched (no instance, the watch
  // limit); the file is then not covered.
  bool watch(std::string_view path, std::size_t rootLen);

  // Lets go of the instance, its watches and what it has queued.
  void close();

 private:
  bool open();

  int fd_ = -1;
  bool failed_ = false;  // no instance could be had; not tried again until close()
  // Per watch descriptor, the one name whose changes count ("" for every change).
  std::unordered_map<int, std::string> only_;
  // Directories watched since the last change reported.
  std::vector<std::string> watched_;
};

}  // namespace kestrane::net
