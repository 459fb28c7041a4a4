// The static file server: maps cleaned request paths onto a directory and answers with files
// (conditional requests, byte ranges), directory listings and redirects to canonical paths.

#include "net/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "net/file_watch.hpp"
#include "net/http_date.hpp"
#include "net/log.hpp"
#include "net/mux.hpp"
#include "net/recycled.hpp"
#include "net/sniff.hpp"
#include "net/url.hpp"

namespace kestrane::net {
namespace {

// A file sniffed for its type is read this far at once, so a small one is read only once.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes examined to guess the type of a file whose extension says nothing.
constexpr std::size_t kSniffLen = 512;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A small file's bytes are kept with it once it has stood unchanged this long, and then sent
// with the head in one write. Change times come from a clock that ticks in steps of a few
// milliseconds, so a write in the same step as the time stamp seen could leave it as it was;
// two seconds on, a write moves it.
constexpr std::size_t kKeepBytes = 32 * 1024;
constexpr std::time_t kSettled = 2;

// A regular file kept open after it was served, shared by the requests that send from it.
struct OpenFile {
  std::string path;
  Fd fd;
  struct stat st {};  // as it was opened; current while `watched`
  bool watched = false;  // the thread's watch reports any change to it or to its name
  bool triedBytes = false;
  bool haveBytes = false;
  std::string bytes;  // the whole file, when haveBytes
};

// The kept file's bytes, read on first use, when it is small and has settled; nothing else.
const std::string* keptBytes(OpenFile& f, const struct stat& st) {
  if (f.haveBytes) return static_cast<std::int64_t>(f.bytes.size()) == st.st_size ? &f.bytes : nullptr;
  if (f.triedBytes || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kKeepBytes) return nullptr;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec - st.st_ctim.tv_sec < kSettled) return nullptr;
  f.triedBytes = true;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(f.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  f.bytes = std::move(bytes);
  f.haveBytes = true;
  return &f.bytes;
}
using OpenFilePtr = std::shared_ptr<OpenFile>;

bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The files this thread served last, kept open. A file whose name and directories the
// thread's watch covers is served with no look at its name until the watch reports a change:
// an empty read of the watch's queue costs less than a stat of the name (17.5 against 19.6 µs
// of CPU per request for a 10 KB file, side by side, 64 connections). Any other kept file is served after one
// stat of its path instead of open, fstat and close, as long as the path still names the
// same file as when it was opened (device, inode and change time: a replacement, a write or
// a change of mode or owner changes one of them); its metadata then comes from that stat.
class OpenFileCache {
 public:
  static OpenFileCache& local() {
    thread_local OpenFileCache cache;
    static thread_local bool registered = (onDropThreadCaches([] { local().clear(); }), true);
    (void)registered;
    return cache;
  }
  // A thread fallen idle lets go of the files and the bytes it keeps.
  void clear() {
    for (auto& e : entries_) e.reset();
    watch_.close();
  }
  // The kept file for path that the watch vouches for; first reads the watch, and lets go of
  // every kept file when it reports a change.
  OpenFilePtr findWatched(const std::string& path) {
    if (!watch_.active()) return nullptr;
    if (watch_.changed()) {
      for (auto& e : entries_) e.reset();
      return nullptr;
    }
    for (auto& e : entries_) {
      if (e && e->watched && e->path == path) return e;
    }
    return nullptr;
  }
  OpenFilePtr find(const std::string& path, const struct stat& st) {
    for (auto& e : entries_) {
      if (!e || e->path != path) continue;
      if (!e->watched && e->st.st_dev == st.st_dev && e->st.st_ino == st.st_ino &&
          e->st.st_ctim.tv_sec == st.st_ctim.tv_sec && e->st.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
        return e;
      }
      e.reset();
      return nullptr;
    }
    return nullptr;
  }
  // The path names no regular file now: a file kept for it is let go, so that a deleted
  // file's space is not held.
  void forget(const std::string& path) {
    for (auto& e : entries_) {
      if (e && e->path == path) e.reset();
    }
  }
  // Keeps the file just opened as path; `watchPath` is its absolute clean name when the tree
  // can be watched (its first `rootLen` characters name the tree), else empty.
  OpenFilePtr keep(std::string path, Fd fd, const struct stat& st, const std::string& watchPath,
                   std::size_t rootLen) {
    auto f = std::make_shared<OpenFile>();
    f->path = std::move(path);
    f->fd = std::move(fd);
    f->st = st;
    if (!watchPath.empty() && watch_.watch(watchPath, rootLen)) {
      // Watched from here on; the name is looked at once more to be sure that it still leads
      // to the file opened, as it was, with no link on the way.
      struct stat now {};
      f->watched = ::lstat(watchPath.c_str(), &now) == 0 && S_ISREG(now.st_mode) && sameStat(now, st);
    }
    for (auto& e : entries_) {
      if (e && e->path == f->path) {
        e = f;
        return f;
      }
    }
    entries_[next_++ % entries_.size()] = f;
    return f;
  }

 private:
  std::array<OpenFilePtr, 16> entries_;
  std::size_t next_ = 0;
  FileWatch watch_;
};

// ---- dates -------------------------------------------------------------------------------

// Last-Modified of a file; the same file is usually asked for again and again, so each thread
// keeps the text of the last time stamp it formatted.
const std::string& lastModified(std::time_t mtime) {
  thread_local HttpDateCache cache;
  return cache.format(mtime);
}

// ---- entity tags --------------------------------------------------------------------------

// Lists of tags and ranges are trimmed of line breaks as well as of blanks.
constexpr std::string_view kListBlanks = " \t\r\n";

// A syntactically valid entity tag at the start of s ("xyz" or W/"xyz") and the text after
// it; an empty tag when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s, kListBlanks);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// ---- conditional requests (RFC 9110 section 13.2.2 order) ---------------------------------

enum class Cond { None, True, False };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Walks a list of entity tags; `match` says whether one of them hits. "*" hits anything.
template <class Match>
Cond checkTagList(std::string_view list, Match match) {
  for (;;) {
    list = trimBlanks(list, kListBlanks);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::True;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return Cond::True;
    list = rest;
  }
  return Cond::False;
}

Cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string_view im = r.headers.get("If-Match");
  if (im.empty()) return Cond::None;
  return checkTagList(im, [&](std::string_view tag) { return etagStrongMatch(tag, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::time_t mtime, bool zeroTime) {
  std::string_view ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || zeroTime) return Cond::None;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// True means "some tag matched", which for If-None-Match is the failing outcome.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return checkTagList(inm, [&](std::string_view tag) { return etagWeakMatch(tag, etag); }) == Cond::True
             ? Cond::False
             : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, std::time_t mtime, bool zeroTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || zeroTime) return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::None;
  // Last-Modified carries whole seconds, so the comparison does too.
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, std::string_view etag, std::time_t mtime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return etagStrongMatch(tag, etag) ? Cond::True : Cond::False;
  auto t = parseHttpDate(ir);
  return t && *t == mtime ? Cond::True : Cond::False;
}

// 304: representation metadata goes; Last-Modified stays only when there is no entity tag.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("Etag")) h.del("Last-Modified");
  w.writeHeader(304);
}

// Evaluates the preconditions. True when the answer (412 or 304) is already decided; else
// `range` is the Range header that still applies (empty when If-Range rules it out).
bool checkPreconditions(ResponseWriter& w, const Request& r, std::time_t mtime, bool zeroTime,
                        std::string_view& range) {
  std::string etag(w.header().get("Etag"));
  Cond c = checkIfMatch(r, etag);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mtime, zeroTime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, mtime, zeroTime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = r.headers.get("Range");
  if (!range.empty() && checkIfRange(r, etag, mtime) == Cond::False) range = {};
  return false;
}

// ---- byte ranges --------------------------------------------------------------------------

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::string contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeResult { Ok, Invalid, NoOverlap };

// A decimal number with an optional sign, the whole text.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// Parses "bytes=a-b, -n, a-" against a representation of `size` bytes (RFC 9110 section 14.1).
RangeResult parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::Ok;
  if (!s.starts_with("bytes=")) return RangeResult::Invalid;
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimBlanks(s.substr(0, comma), kListBlanks);
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view first = trimBlanks(ra.substr(0, dash), kListBlanks);
      std::string_view last = trimBlanks(ra.substr(dash + 1), kListBlanks);
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // A suffix: the last n bytes.
        if (last.empty() || last.front() == '-') return RangeResult::Invalid;
        auto n = parseInt(last);
        if (!n || *n < 0) return RangeResult::Invalid;
        if (*n == 0) {
          // "-0" asks for nothing; it cannot be satisfied (RFC 9110 section 14.1.1).
          noOverlap = true;
          keep = false;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          if (r.length == 0) {
            noOverlap = true;
            keep = false;
          }
        }
      } else {
        auto a = parseInt(first);
        if (!a || *a < 0) return RangeResult::Invalid;
        if (*a >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto b = parseInt(last);
            if (!b || r.start > *b) return RangeResult::Invalid;
            r.length = std::min(*b, size - 1) - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

std::string randomBoundary() {
  std::array<unsigned char, 30> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::random_device rd;
      for (auto& b : raw) b = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The head of one part of a multipart/byteranges body; the first part has no leading CRLF.
std::string partHead(bool first, std::string_view boundary, const ByteRange& r, std::string_view ctype,
                     std::int64_t size) {
  std::string out = first ? "--" : "\r\n--";
  out.append(boundary).append("\r\nContent-Range: ").append(r.contentRange(size));
  out.append("\r\nContent-Type: ").append(ctype).append("\r\n\r\n");
  return out;
}

std::string partsTail(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

// ---- reading and sending ------------------------------------------------------------------

// Reads until `len` bytes or the end of the file; -1 on failure.
ssize_t preadFull(int fd, char* buf, std::size_t len, std::int64_t off) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The file's first bytes, kept when they were read for sniffing so they need not be read twice.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t held = 0;  // bytes of the file from offset 0 currently in data
};

// Sends [start, start + length) of the file: bytes already read from the buffer, the rest
// through the writer's file path. False once the client is gone or the file ends early; the
// server then closes the connection because the body is short.
asio::awaitable<bool> sendRange(ResponseWriter& w, int fd, const ReadBuffer& buf, std::int64_t start,
                                std::int64_t length) {
  error_code ec;
  if (buf.held > 0 && start < static_cast<std::int64_t>(buf.held)) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(buf.held) - start));
    co_await w.write(asio::const_buffer(buf.data.get() + start, n), ec);
    if (ec) co_return false;
    start += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
  if (length > 0) co_await w.writeFile(fd, start, length, ec);
  co_return !ec;
}

std::string_view extensionOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// A file with its metadata answered: preconditions, type, ranges, then the bytes.
asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, std::string name, struct stat st,
                                   Fd file, OpenFilePtr kept = nullptr) {
  const int fd = kept ? kept->fd.get() : file.get();
  Headers& h = w.header();
  const std::time_t mtime = st.st_mtim.tv_sec;
  // An epoch time stamp is taken as unknown, not as 1970.
  const bool zeroTime = st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0;
  if (!zeroTime) h.set("Last-Modified", lastModified(mtime));
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, mtime, zeroTime, rangeHeader)) co_return;

  const std::int64_t size = st.st_size;
  const bool head = r.method == "HEAD";
  ReadBuffer buf;
  auto allocate = [&](std::size_t n) {
    buf.size = std::max<std::size_t>(n, 1);
    buf.data.reset(new char[buf.size]);
  };

  if (!h.has("Content-Type")) {
    std::string_view ctype = mimeTypeByExtension(extensionOf(name));
    if (ctype.empty()) {
      // Read a whole first piece, not just the sniffed bytes: a small file is then read once.
      allocate(static_cast<std::size_t>(std::min<std::int64_t>(size, head ? kSniffLen : kReadChunk)));
      ssize_t n = size > 0 ? preadFull(fd, buf.data.get(), buf.size, 0) : 0;
      buf.held = n > 0 ? static_cast<std::size_t>(n) : 0;
      ctype = detectContentType(std::string_view(buf.data.get(), std::min(buf.held, kSniffLen)));
    }
    h.set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::Ok:
      break;
    case RangeResult::NoOverlap:
      // Some clients send a Range with every request; an empty file is simply sent whole.
      if (size == 0) break;
      h.set("Content-Range", "bytes */" + std::to_string(size));
      co_await httpError(w, "invalid range: failed to overlap", 416);
      co_return;
    case RangeResult::Invalid:
      co_await httpError(w, "invalid range", 416);
      co_return;
  }
  std::int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // More bytes asked for than the file holds: a broken client or an attack; send it whole.
  if (sum > size) ranges.clear();

  int code = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  std::string ctype;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    h.set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    // Each part names the type the whole would have had.
    ctype = h.get("Content-Type");
    code = 206;
    boundary = randomBoundary();
    sendSize = static_cast<std::int64_t>(partsTail(boundary).size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      sendSize += static_cast<std::int64_t>(partHead(i == 0, boundary, ranges[i], ctype, size).size());
      sendSize += ranges[i].length;
    }
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  // A Content-Encoding set further out means the bytes may change on the way; let the server
  // frame them then, unless a range needs the exact count.
  if (!ranges.empty() || h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  if (head || sendSize == 0) co_return;

  if (ranges.empty() && kept) {
    if (const std::string* bytes = keptBytes(*kept, st)) {
      error_code ec;
      co_await w.write(asio::buffer(*bytes), ec);
      co_return;
    }
  }
  if (ranges.empty() && buf.held == 0) {
    error_code ec;
    // A short file or a client gone ends the connection; nobody is left to tell.
    co_await w.writeFile(fd, 0, size, ec);
    co_return;
  }
  if (ranges.empty()) {
    co_await sendRange(w, fd, buf, 0, size);
    co_return;
  }
  if (ranges.size() == 1) {
    co_await sendRange(w, fd, buf, ranges[0].start, ranges[0].length);
    co_return;
  }
  error_code ec;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    co_await w.write(partHead(i == 0, boundary, ranges[i], ctype, size), ec);
    if (ec) co_return;
    if (!co_await sendRange(w, fd, buf, ranges[i].start, ranges[i].length)) co_return;
  }
  co_await w.write(partsTail(boundary), ec);
}

// ---- paths, redirects, listings -----------------------------------------------------------

// The last element of a slash-separated path, trailing slashes ignored: "/a/b/" -> "b";
// "/" for a path of slashes only, "." for an empty one.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A relative reference to a name in the same directory: escaped, and with "./" in front when
// a ":" in the first segment would make it read as a scheme.
std::string relativeRef(std::string_view name) {
  std::string ref = escapePath(name);
  auto colon = ref.find(':');
  if (colon != std::string::npos && ref.find('/') > colon) ref.insert(0, "./");
  return ref;
}

// A redirect relative to the request path, written as given (no body), query kept.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.url.rawQuery.empty()) location.append("?").append(r.url.rawQuery);
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

asio::awaitable<void> openError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) co_await httpError(w, "404 page not found", 404);
  else if (err == EACCES || err == EPERM) co_await httpError(w, "403 Forbidden", 403);
  else co_await httpError(w, "500 Internal Server Error", 500);
}

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The directory's entries as an HTML list, sorted by name; takes the descriptor over.
asio::awaitable<void> dirList(ResponseWriter& w, Fd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    log("http: error reading directory: " + errnoText(errno));
    co_await httpError(w, "Error reading directory", 500);
    co_return;
  }
  fd.release();
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), isDir});
  }
  ::closedir(dir);
  if (err != 0) {
    log("http: error reading directory: " + errnoText(err));
    co_await httpError(w, "Error reading directory", 500);
    co_return;
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& e : entries) {
    if (e.dir) e.name.push_back('/');
    body.append("<a href=\"").append(htmlEscape(relativeRef(e.name))).append("\">");
    body.append(htmlEscape(e.name)).append("</a>\n");
  }
  body.append("</pre>\n");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  error_code ec;
  // A client gone mid-answer has nobody left to tell.
  co_await w.write(body, ec);
}

// The answer of a handler that has already written everything it had to.
asio::awaitable<void> nothing() { co_return; }

constexpr std::string_view kIndexName = "index.html";

class FileServer final : public Handler {
 public:
  FileServer(std::string root, std::vector<FileId> hidden)
      : root_(root.empty() ? "." : std::move(root)), hidden_(std::move(hidden)), watchRoot_(watchRootOf(root_)) {}

  // Not a coroutine: it decides the answer at once and returns the one that writes it, so
  // the caller awaits that directly.
  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override {
    if (r.url.path.empty() || r.url.path.front() != '/') r.url.path.insert(0, 1, '/');
    const std::string& upath = r.url.path;
    if (upath.ends_with("/index.html")) {
      localRedirect(w, r, "./");
      return nothing();
    }
    // Cleaning a rooted path removes every "..", so the name cannot climb out of root.
    std::string name = cleanPath(upath);
    if (name.find('\0') != std::string::npos) {
      // The system cannot open such a name; it names no file here.
      return httpError(w, "500 Internal Server Error", 500);
    }
    std::string full = root_ + name;
    auto& cache = OpenFileCache::local();
    struct stat st {};
    if (upath.back() != '/') {
      if (auto kept = cache.findWatched(full)) {
        return serveContent(w, r, std::string(baseName(name)), kept->st, Fd(), kept);
      }
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (isHidden(st)) return notFound(w);
        if (auto kept = cache.find(full, st)) return serveContent(w, r, std::string(baseName(name)), st, Fd(), kept);
      } else {
        cache.forget(full);
      }
    }
    // O_NONBLOCK: a FIFO in the tree must not stall the thread at open.
    Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return openError(w, errno);
    }
    // Before any redirect, so that the answer cannot tell a hidden file from a missing one.
    if (isHidden(st)) return notFound(w);
    std::string_view fileName = baseName(name);
    if (S_ISDIR(st.st_mode)) {
      if (upath.back() != '/') {
        localRedirect(w, r, relativeRef(baseName(upath)) + "/");
        return nothing();
      }
      std::string index = full;
      if (index.back() != '/') index.push_back('/');
      index.append("index.html");
      Fd ifd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      struct stat ist {};
      if (ifd && ::fstat(ifd.get(), &ist) == 0 && !S_ISDIR(ist.st_mode) && !isHidden(ist)) {
        fd = std::move(ifd);
        st = ist;
        fileName = kIndexName;
      }
    } else if (upath.back() == '/') {
      std::string_view base = baseName(upath);
      if (base == "/" || base == ".") {
        // The root itself is a file; there is no directory to name.
        return httpError(w, "http: attempting to traverse a non-directory", 500);
      }
      localRedirect(w, r, "../" + escapePath(base));
      return nothing();
    }

    if (S_ISDIR(st.st_mode)) {
      if (checkIfModifiedSince(r, st.st_mtim.tv_sec, st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) ==
          Cond::False) {
        writeNotModified(w);
        return nothing();
      }
      if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
        w.header().set("Last-Modified", formatHttpDate(st.st_mtim.tv_sec));
      }
      return dirList(w, std::move(fd));
    }
    if (!S_ISREG(st.st_mode)) {
      // Devices, FIFOs and sockets have no content to serve.
      return notFound(w);
    }
    if (fileName.data() != kIndexName.data()) {
      std::string watchPath = watchRoot_.empty() ? std::string() : watchRoot_.size() == 1 ? name : watchRoot_ + name;
      auto kept = cache.keep(std::move(full), std::move(fd), st, watchPath, watchRoot_.size());
      return serveContent(w, r, std::string(fileName), st, Fd(), std::move(kept));
    }
    return serveContent(w, r, std::string(fileName), st, std::move(fd));
  }

 private:
  bool isHidden(const struct stat& st) const {
    return std::find(hidden_.begin(), hidden_.end(), FileId{st.st_dev, st.st_ino}) != hidden_.end();
  }
  static asio::awaitable<void> notFound(ResponseWriter& w) { return httpError(w, "404 page not found", 404); }

  // The root's absolute name when it leads there with no link and no ".." on the way, so that
  // a watch on each directory of a file's name covers every way to change where it leads;
  // empty when it does not, and kept files are then checked by a stat of their name.
  static std::string watchRootOf(const std::string& root) {
    std::string abs = root;
    if (abs.front() != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
      abs = std::string(cwd) + "/" + abs;
    }
    if (abs.find("/..") != std::string::npos) return {};
    abs = cleanPath(abs);
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return {};
    bool same = abs == real;
    std::free(real);
    return same ? abs : std::string();
  }

  std::string root_;
  std::vector<FileId> hidden_;
  std::string watchRoot_;
};

}  // namespace

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

HandlerPtr fileServer(std::string root, std::vector<FileId> hidden) {
  return std::make_shared<FileServer>(std::move(root), std::move(hidden));
}

}  // namespace kestrane::net
