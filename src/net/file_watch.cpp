// One thread's inotify instance over the names of the files it keeps open.

#include "net/file_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrane::net {
namespace {

// A kept file's name still leads to it as long as no directory on the way loses an entry, has
// one renamed onto it or changes its mode; a name created beside it leads nowhere new.
constexpr std::uint32_t kDirEvents =
    IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
    IN_DONT_FOLLOW | IN_MASK_ADD;
// The file's own events report a change through any of its names (a second hard link too).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW | IN_MASK_ADD;

// Only a file system whose every change goes through this machine's kernel reports them all:
// another client of a network file system changes it behind the watch's back.
bool localFileSystem(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Every instance counts against one limit for all of the user's programs (128 by default), so
// the process holds no more than this many; a thread beyond them checks names as before.
constexpr int kMaxInstances = 8;
std::atomic<int> instances{0};

}  // namespace

bool FileWatch::open() {
  if (fd_ >= 0) return true;
  if (failed_) return false;
  failed_ = true;
  if (instances.fetch_add(1, std::memory_order_relaxed) >= kMaxInstances) {
    instances.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    instances.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  failed_ = false;
  return true;
}

void FileWatch::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    instances.fetch_sub(1, std::memory_order_relaxed);
  }
  fd_ = -1;
  failed_ = false;
  only_.clear();
  watched_.clear();
}

bool FileWatch::changed() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // A queue that cannot be read says nothing more: everything may have changed.
      close();
      return true;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        any = true;
        continue;
      }
      auto it = only_.find(ev->wd);
      if (it == only_.end() || it->second.empty() || ev->len == 0 || it->second == ev->name) any = true;
      if ((ev->mask & IN_IGNORED) && it != only_.end()) only_.erase(it);
    }
  }
  if (any) watched_.clear();
  return any;
}

bool FileWatch::watch(std::string_view path, std::size_t rootLen) {
  if (path.empty() || path.front() != '/' || !open()) return false;
  auto add = [&](const std::string& name, std::uint32_t events, std::string_view only) {
    if (!localFileSystem(name.c_str())) return false;
    int wd = ::inotify_add_watch(fd_, name.c_str(), events);
    if (wd < 0) return false;
    auto [it, fresh] = only_.try_emplace(wd, only);
    // One directory reached by two ways counts every change.
    if (!fresh && it->second != only) it->second.clear();
    return true;
  };
  // Each slash ends a directory: "/" for the first, the file's own directory for the last.
  std::string dir;
  for (std::size_t slash = 0; slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    std::size_t next = path.find('/', slash + 1);
    std::string_view below = path.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
    dir.assign(path.substr(0, slash == 0 ? 1 : slash));
    if (std::find(watched_.begin(), watched_.end(), dir) != watched_.end()) continue;
    if (!add(dir, kDirEvents, dir.size() < rootLen ? below : std::string_view{})) return false;
    watched_.push_back(dir);
  }
  return add(std::string(path), kFileEvents, {});
}

}  // namespace kestrane::net
