// The static files as the browser sees them from the real binary: start page, canonical-path
// redirects, listings, error answers, content types, conditional requests and byte ranges.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

namespace {

using harness::HeaderList;
using harness::HttpResponse;

// 2020-01-01 00:00:00 UTC, a Wednesday.
constexpr std::time_t kStamp = 1577836800;
// The same instant as kStamp in the form HTTP headers carry. Tests compare it with Last-Modified
// as text and also send it back as a condition, so the two constants must change together.
constexpr const char* kStampText = "Wed, 01 Jan 2020 00:00:00 GMT";

// Builds 1000 lowercase letters by formula, so a test can recompute any slice. Neighbours differ
// by 7 or 8 letters, which makes a slice off by one byte visible. The i / 26 term shifts each run
// of 26: offset 0 gives 'a', while offset 26 gives (182 + 1) % 26 = 1, 'b'. The sequence repeats
// only after 676 bytes.
std::string rangeContent() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

// Bytes that are easy to misplace: every offset holds a value derived from it.
std::string bigContent() {
  // 3145728 + 17 = 3145745 bytes, a length the HEAD test spells out as a literal. The odd 17 keeps
  // the file from ending on a round block boundary.
  std::string s(3 * 1024 * 1024 + 17, '\0');
  // A xorshift generator with a fixed seed: each call yields the same bytes, so a test can rebuild
  // what the fixture wrote. The seed must not be zero, since shifts and xors of zero stay zero.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low eight bits of the 32-bit state are kept, so all byte values can occur,
    // including NUL, CR and LF.
    c = static_cast<char>(x);
  }
  return s;
}

// Sets access and modification time to a whole second, because HTTP dates have no finer part. A
// failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
void setMtime(const std::string& path, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// All tests of the suite share one server and one asset tree, built once. A test that needs other
// files adds them at the top of the tree and removes them again; adding anything under dir would
// change both its expected listing and its time stamp.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostDir_ = new harness::TempDir();
    // Start-up only checks that the daemon socket exists; any file will do.
    hostDir_->write("docker.sock", "");
    // The socket file must be in place before this constructor runs, because its path is handed
    // over as the host.
    server_ = new harness::ServerProcess({"--host", "unix://" + hostDir_->path() + "/docker.sock"});
    // The files are written only after the server object exists, so the tests also rely on the
    // server looking at the directory as it is at request time.
    auto& a = server_->assets();
    a.write("index.html", "<html>home</html>");
    a.write("style.css", "body{}");
    a.write("app.js", "let a = 1;");
    a.write("notes.unknownext", "just some words");
    a.write("page", "<!DOCTYPE html><p>hi</p>");
    a.write("dir/a.txt", "a");
    a.write("dir/a:b.txt", "colon");
    a.write("dir/b c.txt", "blank");
    a.write("dir/x<y>&.txt", "odd");
    a.write("dir/sub/deep.txt", "deep");
    a.write("dir2/index.html", "<p>dir2 index</p>");
    a.write("range.txt", rangeContent());
    a.write("empty.txt", "");
    a.write("big.bin", bigContent());
    a.write("secret.txt", "hidden");
    ::chmod((a.path() + "/secret.txt").c_str(), 0);
    setMtime(a.path() + "/range.txt", kStamp);
    // Must come after the last write below dir: creating an entry updates the directory's own
    // modification time and would undo the stamp the listing test expects.
    setMtime(a.path() + "/dir", kStamp);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its socket file.
    delete server_;
    server_ = nullptr;
    delete hostDir_;
    hostDir_ = nullptr;
  }
  // Sends one request and returns the answer as received; redirects are not followed, so tests can
  // check a 301 itself. When no answer comes, the failure is recorded and an empty response
  // returned, so the caller's checks fail in turn instead of reading an empty optional.
  static HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
    auto r = harness::get(server_->port(), target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }
  // Handles a missing answer in the same way as get().
  static HttpResponse head(const std::string& target, const HeaderList& headers = {}) {
    auto r = harness::request(server_->port(), "HEAD", target, headers);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(HttpResponse{});
  }

  static harness::TempDir* hostDir_;
  static harness::ServerProcess* server_;
};

harness::TempDir* StaticFiles::hostDir_ = nullptr;
harness::ServerProcess* StaticFiles::server_ = nullptr;

TEST_F(StaticFiles, RedirectsToCanonicalPaths) {
  struct Case {
    std::string_view name, target, location;
  };
  // Locations are compared as text, not resolved. Most are relative to the requested path:
  // "/dir/sub" with "sub/" leads to "/dir/sub/", and "/style.css/" with "../style.css" leads to
  // "/style.css". The two cleaned paths at the end expect an absolute location instead.
  const Case cases[] = {
      {"index page to its directory", "/index.html", "./"},
      {"nested index page", "/dir2/index.html", "./"},
      {"query kept", "/index.html?x=1", "./?x=1"},
      {"directory gains a slash", "/dir", "dir/"},
      {"nested directory", "/dir/sub", "sub/"},
      {"directory with query", "/dir?q=2", "dir/?q=2"},
      {"file loses its slash", "/style.css/", "../style.css"},
      {"nested file loses its slash", "/dir/a.txt/", "../a.txt"},
      // Cleaned by the route table before the file server sees it.
      {"dot-dot cleaned", "/dir/../style.css", "/style.css"},
      {"climbing out stays at the root", "/../../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(std::string(c.target));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(StaticFiles, ServesFilesWithTheirTypes) {
  struct Case {
    std::string_view name, target;
    int status;
    std::string_view type, body;
  };
  const Case cases[] = {
      {"start page", "/", 200, "text/html; charset=utf-8", "<html>home</html>"},
      {"directory index", "/dir2/", 200, "text/html; charset=utf-8", "<p>dir2 index</p>"},
      {"style sheet", "/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"script", "/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;"},
      {"unknown extension sniffed", "/notes.unknownext", 200, "text/plain; charset=utf-8", "just some words"},
      {"no extension sniffed", "/page", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>hi</p>"},
      {"empty file", "/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"missing", "/missing.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"below a file", "/style.css/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"outside the root is not reachable", "/etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(std::string(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // Error answers are checked for status, type and body only. For a 200 the length must be that
    // of the expected body, so the empty file has to announce "0" rather than leave the header
    // out.
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_FALSE(r.header("Last-Modified").empty());
    }
  }
}

// Compares the whole page byte for byte. The order is by byte value: '.' sorts before ':', so
// a.txt precedes a:b.txt. Without its "./", the link "a:b.txt" would be read as a URL with the
// scheme "a". The ampersand is legal in a URL path, so it is only HTML-escaped, while '<' and '>'
// are percent-encoded.
TEST_F(StaticFiles, ListsDirectoryWithoutIndex) {
  auto r = get("/dir/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), kStampText);
  // Sorted by name; hrefs URL-escaped (and "./" before a colon), texts HTML-escaped.
  EXPECT_EQ(r.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"./a:b.txt\">a:b.txt</a>\n"
            "<a href=\"b%20c.txt\">b c.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Cy%3E&amp;.txt\">x&lt;y&gt;&amp;.txt</a>\n"
            "</pre>\n");

  // A listing obeys conditions like a file does, with the directory's own modification time as its
  // date.
  auto notModified = get("/dir/", {{"If-Modified-Since", kStampText}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
}

TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  // Mode 0 does not stop root from opening the file, so the 403 could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto r = get("/secret.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

TEST_F(StaticFiles, ConditionalRequests) {
  struct Case {
    std::string_view name;
    HeaderList headers;
    int status;
  };
  // Each case is judged against range.txt, whose modification time is exactly kStamp. An equal
  // date therefore counts as unmodified (304), while one second earlier, 23:59:59 the day before,
  // makes the file newer and gives 200. The three date spellings name the same second and must
  // give the same answer. A failed If-Match or If-Unmodified-Since gives 412, not 304.
  const Case cases[] = {
      {"unconditional", {}, 200},
      {"not modified since the stamp", {{"If-Modified-Since", kStampText}}, 304},
      {"RFC 850 date", {{"If-Modified-Since", "Wednesday, 01-Jan-20 00:00:00 GMT"}}, 304},
      {"asctime date", {{"If-Modified-Since", "Wed Jan  1 00:00:00 2020"}}, 304},
      {"modified since a second earlier", {{"If-Modified-Since", "Tue, 31 Dec 2019 23:59:59 GMT"}}, 200},
      {"unparsable date ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"any tag matches none", {{"If-None-Match", "*"}}, 304},
      {"foreign tag", {{"If-None-Match", "\"abc\""}}, 200},
      // If-None-Match takes precedence over If-Modified-Since.
      {"foreign tag beats the date", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kStampText}}, 200},
      {"If-Match any", {{"If-Match", "*"}}, 200},
      {"If-Match foreign tag", {{"If-Match", "\"abc\""}}, 412},
      {"unmodified since later", {{"If-Unmodified-Since", "Thu, 02 Jan 2020 00:00:00 GMT"}}, 200},
      {"modified after the date", {{"If-Unmodified-Since", "Tue, 31 Dec 2019 00:00:00 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/range.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    // A 304 must carry no body and no headers describing one, yet still state the date the
    // client's copy is checked against.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      EXPECT_FALSE(r.hasHeader("Content-Length"));
      EXPECT_EQ(r.header("Last-Modified"), kStampText);
    }
    // A condition that does not hold back the answer must yield the complete file, not a part. The
    // 412 cases are checked by status alone.
    if (c.status == 200) {
      EXPECT_EQ(r.header("Last-Modified"), kStampText);
      EXPECT_EQ(r.body.size(), 1000u);
    }
  }
}

TEST_F(StaticFiles, SingleRanges) {
  const std::string content = rangeContent();
  struct Case {
    std::string_view name;
    HeaderList headers;
    int status;
    std::string_view contentRange;
    // Owns its bytes, unlike the fields above, because the expected bodies are temporaries
    // returned by substr; a view of them would dangle once the table is built.
    std::string body;
  };
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", content.substr(0, 10)},
      {"suffix", {{"Range", "bytes=-5"}}, 206, "bytes 995-999/1000", content.substr(995)},
      {"suffix longer than the file", {{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", content},
      {"open end", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", content.substr(990)},
      {"end past the size", {{"Range", "bytes=995-2000"}}, 206, "bytes 995-999/1000", content.substr(995)},
      {"blanks around", {{"Range", "bytes= 3-4 "}}, 206, "bytes 3-4/1000", content.substr(3, 2)},
      {"start past the end", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"reversed", {{"Range", "bytes=5-1"}}, 416, "", "invalid range\n"},
      {"other unit", {{"Range", "items=0-1"}}, 416, "", "invalid range\n"},
      {"no dash", {{"Range", "bytes=5"}}, 416, "", "invalid range\n"},
      // More than the file in total: sent whole instead.
      {"overlapping total", {{"Range", "bytes=0-999,0-999"}}, 200, "", content},
      {"If-Range date matches", {{"Range", "bytes=0-1"}, {"If-Range", kStampText}}, 206, "bytes 0-1/1000",
       content.substr(0, 2)},
      {"If-Range date differs", {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 02 Jan 2020 00:00:00 GMT"}}, 200, "",
       content},
      {"If-Range foreign tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, "", content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/range.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation stands for an answer without the header, as for a whole file or a
    // malformed range.
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    if (c.status != 416) {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // Some clients put a Range on every request; an empty file is still sent.
  auto empty = get("/empty.txt", {{"Range", "bytes=0-10"}});
  // No byte of an empty file can overlap 0-10, which for range.txt would mean 416; size zero is
  // the exception and gives a plain 200.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// Serves both as what parseMultipart finds and as what the test expects.
struct Part {
  std::string type, contentRange, body;
};

// Splits a multipart/byteranges body; the parts in order, or nothing when it is malformed.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  // The body must start with the first delimiter; a preamble counts as malformed. A body shorter
  // than the delimiter simply compares unequal.
  if (body.compare(0, delim.size() + 2, delim + "\r\n") != 0) return {};
  pos = delim.size() + 2;
  for (;;) {
    Part p;
    // Reads part headers up to the blank line. Any header other than the two known ones makes the
    // whole body malformed, so an extra header sent by the server shows up as a failure.
    for (;;) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return {};
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      // 14 and 15 are the lengths of the two prefixes, colon and blank included.
      if (line.starts_with("Content-Type: ")) p.type = line.substr(14);
      else if (line.starts_with("Content-Range: ")) p.contentRange = line.substr(15);
      else return {};
    }
    // The line break before a delimiter belongs to the delimiter, not to the part. Searching for
    // both together keeps it out of the part's bytes; it also means that content holding this
    // exact sequence would be cut short, which the letters-only test data cannot do.
    std::size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return {};
    p.body = body.substr(pos, next - pos);
    parts.push_back(std::move(p));
    pos = next + 2 + delim.size();
    // A delimiter followed by "--" closes the body and must be its very end; trailing bytes yield
    // an empty result. Otherwise a line break must follow and the next part begins.
    if (body.compare(pos, 4, "--\r\n") == 0) return pos + 4 == body.size() ? parts : std::vector<Part>{};
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

TEST_F(StaticFiles, SeveralRangesAsMultipart) {
  const std::string content = rangeContent();
  // Three ranges of 5 + 5 + 3 = 13 bytes, far less than the file, so they are sent as parts and
  // not replaced by the whole file. The blank after the first comma must be tolerated.
  auto r = get("/range.txt", {{"Range", "bytes=0-4, 10-14,-3"}});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // With several parts the range is stated inside each part; the answer as a whole has none.
  EXPECT_FALSE(r.hasHeader("Content-Range"));

  auto parts = parseMultipart(r.body, boundary);
  // Must stop the test on a mismatch, since the loop below uses the index into parts for the
  // three-element want as well.
  ASSERT_EQ(parts.size(), 3u) << r.body;
  const Part want[] = {
      {"text/plain; charset=utf-8", "bytes 0-4/1000", content.substr(0, 5)},
      {"text/plain; charset=utf-8", "bytes 10-14/1000", content.substr(10, 5)},
      {"text/plain; charset=utf-8", "bytes 997-999/1000", content.substr(997)},
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].type, want[i].type);
    EXPECT_EQ(parts[i].contentRange, want[i].contentRange);
    EXPECT_EQ(parts[i].body, want[i].body);
  }

  // A HEAD gets the same length without the body.
  auto h = head("/range.txt", {{"Range", "bytes=0-4, 10-14,-3"}});
  EXPECT_EQ(h.status, 206);
  // The length counts delimiters and part headers too, so the two can only agree if both answers
  // use boundaries of equal length. The boundary texts themselves are not compared.
  EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
  EXPECT_EQ(h.body, "");
}

TEST_F(StaticFiles, HeadSendsHeadersOnly) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view length;
  };
  // The lengths are those of the files written by the fixture: "body{}" is 6 bytes and "just some
  // words" is 15. The second file has its type sniffed from content, which must not disturb the
  // announced length.
  const Case cases[] = {
      {"/style.css", 200, "6"},
      {"/notes.unknownext", 200, "15"},
      {"/big.bin", 200, "3145745"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = head(std::string(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Length"), c.length);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(StaticFiles, LargeFileArrivesIntact) {
  const std::string content = bigContent();
  // Several answers on one connection: the framing of each must be exact for the next to parse.
  harness::HttpConnection conn(server_->port());
  ASSERT_TRUE(conn.ok());
  const int port = server_->port();

  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/big.bin", port)));
  auto whole = conn.read();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(content.size()));
  EXPECT_FALSE(whole->chunked);
  // Compared with == inside EXPECT_TRUE so that a mismatch prints a size and not three megabytes
  // of binary data.
  EXPECT_TRUE(whole->body == content) << "body of " << whole->body.size() << " bytes differs";

  // A range across the boundary of two read pieces.
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/big.bin", port, {{"Range", "bytes=65530-131080"}})));
  auto part = conn.read();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("Content-Range"), "bytes 65530-131080/" + std::to_string(content.size()));
  // Both ends are inclusive, hence the + 1: 65551 bytes. The range starts 6 bytes before offset
  // 65536 and ends 8 past 131072, so it spans two multiples of 64 KiB.
  EXPECT_TRUE(part->body == content.substr(65530, 131080 - 65530 + 1));

  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/style.css", port)));
  // Had either earlier answer sent a byte more or less than announced, this one would not parse or
  // would carry the wrong body.
  auto small = conn.read();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "body{}");
}

}  // namespace

TEST_F(StaticFiles, ChangesToAServedFileShowAtOnce) {
  // One connection, so every request is served by the same thread and its kept files.
  harness::HttpConnection conn(server_->port());
  // Sends and reads one exchange on the shared connection. A missing answer becomes an empty
  // response, so the caller's comparison fails rather than the test crashing.
  auto fetch = [&] {
    EXPECT_TRUE(conn.send(harness::buildRequest("GET", "/live.txt", server_->port())));
    return conn.read().value_or(HttpResponse{});
  };
  auto& a = server_->assets();
  const std::string path = a.path() + "/live.txt";
  a.write("live.txt", "first");
  EXPECT_EQ(fetch().body, "first");
  EXPECT_EQ(fetch().body, "first");

  // Rewritten in place, same size.
  {
    // Opening for both input and output does not truncate, so inode and size stay the same:
    // "first" and "again" are both five bytes. Only the content and time stamps tell them apart.
    // The enclosing block closes the stream, and so flushes it, before the next request.
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << "again";
  }
  EXPECT_EQ(fetch().body, "again");

  // Replaced by another file.
  a.write("live.tmp", "a longer second version");
  // The rename puts a different inode under the same name in one step, so there is no moment
  // without a file. The length check catches an answer that mixes new content with the old size.
  ASSERT_EQ(::rename((a.path() + "/live.tmp").c_str(), path.c_str()), 0);
  auto replaced = fetch();
  EXPECT_EQ(replaced.body, "a longer second version");
  EXPECT_EQ(replaced.header("Content-Length"), "23");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(fetch().status, 404);
  // Nor is the deleted file kept open.
  std::string fds = "/proc/" + std::to_string(server_->pid()) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[4096];
      // readlink does not terminate its result, so one byte is held back for the NUL added below.
      ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // The entries "." and ".." are not links, and a descriptor may be closed while the directory
      // is read; both make readlink fail and are passed over.
      if (n <= 0) continue;
      target[n] = '\0';
      // Linux shows a removed but still open file as its old path followed by " (deleted)", so
      // searching for the name inside the link text finds it.
      EXPECT_EQ(std::string_view(target).find("live.txt"), std::string_view::npos) << target;
    }
    ::closedir(d);
  }

  // The name that last answered 404 now belongs to a directory, so it must be looked up afresh and
  // redirected to the form with a slash. The directory is removed at the end to leave the shared
  // tree as it was.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  auto dir = fetch();
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("Location"), "live.txt/");
  ::rmdir(path.c_str());
}

TEST_F(StaticFiles, SettledFileAndIdledConnectionStayCurrent) {
  // A file unchanged for a few seconds is answered from what the server read of it; a
  // connection that served a run of requests and then idled carries on as before.
  harness::HttpConnection conn(server_->port());
  auto fetch = [&](const HeaderList& extra = {}) {
    EXPECT_TRUE(conn.send(harness::buildRequest("GET", "/settled.txt", server_->port(), extra)));
    return conn.read().value_or(HttpResponse{});
  };
  auto& a = server_->assets();
  const std::string path = a.path() + "/settled.txt";
  a.write("settled.txt", "old and settled");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fetch().body, "old and settled");
  ::usleep(2300 * 1000);
  EXPECT_EQ(fetch().body, "old and settled");
  // Bytes 4 to 6 of "old and settled" are "and": a range must be cut correctly from the content
  // already held, too.
  auto part = fetch({{"Range", "bytes=4-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "and");

  {
    // Overwrites three bytes without truncating, so the size stays 15 and the tail survives: "old
    // and settled" becomes "new and settled". Content held since before the pause must be given up
    // although the size did not change.
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << "new";
  }
  EXPECT_EQ(fetch().body, "new and settled");
  a.write("settled.txt", "shorter");
  // Here the size changes as well, from 15 to 7, so a length remembered from before would show in
  // the header.
  auto shorter = fetch();
  EXPECT_EQ(shorter.body, "shorter");
  EXPECT_EQ(shorter.header("Content-Length"), "7");
  ::unlink(path.c_str());
}

namespace {

// Returns an empty string when the file cannot be opened; callers that need content must check for
// it.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every step and the
// loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The auth key is never served, however the assets and data directories lie and whatever
// names it: each request for it is answered exactly as the same request for a missing file.
TEST(KeyFile, IsAnsweredAsAMissingFile) {
  // One arrangement of directories and the request paths tried against it. The views refer to
  // string literals. The prepare step is a plain function pointer, so its lambdas cannot capture
  // and get the directory as an argument; null means nothing to prepare.
  struct Setup {
    std::string_view name;
    std::string_view assets, data;  // below a fresh directory; "" is the directory itself
    std::string_view hidden;        // the key's name below the assets
    std::vector<std::string_view> targets;  // "{}" stands for the name
    // Made before the server starts, given the fresh directory.
    void (*prepare)(const std::string& root);
  };
  const Setup setups[] = {
      {"assets and data the same directory", "", "", "authKey.dat",
       {"/{}", "/./{}", "/{}/", "/x/../{}", "//{}"}, nullptr},
      // The empty key file is replaced at start-up: the new file is the one kept from view.
      {"data below the assets, key replaced", "", "data", "data/authKey.dat",
       {"/{}", "/%2e/{}", "/data/./authKey.dat", "/data/%2e%2e/{}"},
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/data");
         std::ofstream(root + "/data/authKey.dat");
       }},
      {"symbolic link inside the assets", "assets", "data", "key.lnk", {"/{}", "/{}/"},
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/assets");
         std::filesystem::create_directories(root + "/data");
         // The link dangles at this point, since no key exists yet; it leads to the key only once
         // the server has created it at start-up.
         std::filesystem::create_symlink(root + "/data/authKey.dat", root + "/assets/key.lnk");
       }},
      {"second hard link inside the assets", "assets", "data", "sub/copy.bin", {"/{}"},
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/assets/sub");
         std::filesystem::create_directories(root + "/data");
         std::ofstream(root + "/data/authKey.dat") << "a key made before the start";
         // A hard link shares the key's inode and has no path to follow back to it, so comparing
         // names or resolving links would not recognise it.
         std::filesystem::create_hard_link(root + "/data/authKey.dat", root + "/assets/sub/copy.bin");
       }},
  };
  // A name that exists in none of the setups. A request for it shows what a missing file looks
  // like at the same place in the tree.
  const std::string_view kTwin = "absent.dat";
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    harness::TempDir root;
    // The socket file gets a directory of its own, so it does not appear in the served tree.
    harness::TempDir sock;
    sock.write("docker.sock", "");
    if (s.prepare != nullptr) s.prepare(root.path());
    const std::string assets = root.path() + (s.assets.empty() ? "" : "/" + std::string(s.assets));
    const std::string data = root.path() + (s.data.empty() ? "" : "/" + std::string(s.data));
    // Declared after both directories and therefore destroyed before them, so the process is gone
    // when they are cleaned up.
    harness::ServerProcess server(
        {"--host", "unix://" + sock.path() + "/docker.sock", "--assets", assets, "--data", data});
    // Read only now, because some setups have no key, or an empty one, until the server has
    // started.
    const std::string key = readAll(data + "/authKey.dat");
    // An empty key would also make the search for its first bytes below match everywhere.
    ASSERT_FALSE(key.empty());
    // Beside the key, files are served as ever.
    std::ofstream(assets + "/visible.txt") << "seen";
    // Shows that the intended directory is being served; otherwise the 404s below would prove
    // nothing.
    auto visible = harness::get(server.port(), "/visible.txt");
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->body, "seen");

    std::string hidden(s.hidden);
    // Splits "data/authKey.dat" into "data/" and "authKey.dat". Without a slash rfind returns
    // npos, which wraps to 0 when 1 is added, leaving the directory part empty.
    std::string dir = hidden.substr(0, hidden.rfind('/') + 1);
    std::string base = hidden.substr(dir.size());
    for (auto pattern : s.targets) {
      std::string tmpl = std::string(pattern);
      // "{}" is the whole name; a pattern that spells the directory itself names the base.
      std::string target = tmpl.find("{}") != std::string::npos ? replaceAll(tmpl, "{}", hidden) : tmpl;
      // The twin differs from the target only in its last name, so both take the same path through
      // cleaning and redirects: "/data/./authKey.dat" is paired with "/data/./absent.dat".
      std::string twin = tmpl.find("{}") != std::string::npos ? replaceAll(tmpl, "{}", dir + std::string(kTwin))
                                                               : replaceAll(tmpl, base, kTwin);
      // The headers matter because a file that exists would answer them in its own way, such as
      // 206 for the range, and so give itself away even without its content.
      const std::pair<std::string_view, HeaderList> variants[] = {
          {"GET", {}}, {"GET", {{"Range", "bytes=0-3"}}}, {"GET", {{"If-Modified-Since", kStampText}}}, {"HEAD", {}}};
      for (const auto& [method, headers] : variants) {
        SCOPED_TRACE(std::string(method) + " " + target + (headers.empty() ? "" : " " + headers[0].first));
        auto got = harness::request(server.port(), method, target, headers);
        auto want = harness::request(server.port(), method, twin, headers);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(got->status, want->status);
        // A redirect names where it leads, in its Location and in its body.
        EXPECT_EQ(got->body, replaceAll(want->body, kTwin, base));
        EXPECT_EQ(got->header("Content-Type"), want->header("Content-Type"));
        // The twin's name is swapped for the key's before comparing, since a redirect repeats the
        // requested name. Content-Length is not compared: the names differ in length, and so do
        // the redirect bodies.
        EXPECT_EQ(got->header("Location"), replaceAll(want->header("Location"), kTwin, base));
        // Looks for the start of the key in any answer. The range variant asks for four bytes
        // only, fewer than the eight searched for, so that case rests on the comparisons above.
        EXPECT_EQ(got->body.find(key.substr(0, 8)), std::string::npos);
      }
    }
    // Where the redirects lead: the missing-file answer.
    auto end = harness::get(server.port(), "/" + hidden);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 404);
    EXPECT_EQ(end->body, "404 page not found\n");
  }
}

// A hidden file is no directory's index either: the directory is listed, as without one.
TEST(KeyFile, IsNoDirectorysIndex) {
  harness::TempDir root;
  harness::TempDir sock;
  sock.write("docker.sock", "");
  std::filesystem::create_directories(root.path() + "/assets/ui");
  std::filesystem::create_directories(root.path() + "/data");
  std::ofstream(root.path() + "/data/authKey.dat") << "another key made before the start";
  // The key gets the one name that would normally be sent in place of a listing.
  std::filesystem::create_hard_link(root.path() + "/data/authKey.dat", root.path() + "/assets/ui/index.html");
  harness::ServerProcess server({"--host", "unix://" + sock.path() + "/docker.sock", "--assets",
                                 root.path() + "/assets", "--data", root.path() + "/data"});
  auto r = harness::get(server.port(), "/ui/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  // Only the content is withheld: the name still appears in the listing like any other entry.
  EXPECT_NE(r->body.find("<a href=\"index.html\">index.html</a>"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("another key"), std::string::npos);
}

}  // namespace

namespace {

// How many inotify instances the process holds.
int watchInstances(pid_t pid) {
  int n = 0;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  // A process whose descriptors cannot be listed counts as holding none, so a result of 0 does not
  // by itself prove there are no watches.
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      ssize_t len = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // The length is tested first because readlink returns -1 for entries that are not links,
      // which would become a huge size in the cast. The view takes the length explicitly, as the
      // buffer is not terminated.
      if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)) == "anon_inode:inotify") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Writes over the start of an existing file without truncating it, keeping its inode. Bytes beyond
// the new text remain, so callers pass text as long as the old. A missing file is not created; the
// write is then lost silently.
void overwriteInPlace(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out << bytes;
}

// Creating a link over an existing name fails, so the new one is made beside it and renamed over
// it. The rename replaces the link itself, not the file it points to, and the name is never absent
// in between.
void replaceSymlink(const std::string& target, const std::string& link) {
  std::filesystem::create_symlink(target, link + ".new");
  std::filesystem::rename(link + ".new", link);
}

}  // namespace

// However many threads serve files, the process holds few watch instances, which count
// against a limit shared by all the user's programs; threads without one answer as well.
TEST(KeptFiles, FewWatchesWhateverTheThreads) {
  harness::TempDir sock;
  sock.write("docker.sock", "");
  harness::ServerProcess server({"--host", "unix://" + sock.path() + "/docker.sock"});
  server.assets().write("style.css", "body{}");
  std::vector<std::unique_ptr<harness::HttpConnection>> conns;
  for (int i = 0; i < 48; ++i) conns.push_back(std::make_unique<harness::HttpConnection>(server.port()));
  for (int round = 0; round < 2; ++round) {
    // All 48 requests are sent before any answer is read, so they are outstanding together and
    // cannot be handled as one neat sequence. The second round asks again for a file that has
    // already been served.
    for (auto& c : conns) ASSERT_TRUE(c->send(harness::buildRequest("GET", "/style.css", server.port())));
    for (auto& c : conns) EXPECT_EQ(c->read().value_or(HttpResponse{}).body, "body{}");
  }
  // The bound is far below the 48 open connections, so one watch instance per connection would
  // fail it.
  EXPECT_LE(watchInstances(server.pid()), 8);
}

// A file served again and again from what the serving thread keeps is answered from the new
// state by the first request after any change to it or to the way its name leads to it: with
// the tree watched, and with a root reached through a link, which is checked as before.
TEST(KeptFiles, ChangesShowOnTheVeryNextRequest) {
  // One change to the tree with the answer expected right after it. The function receives the
  // asset directory and a directory outside it, and cannot capture anything else.
  struct Change {
    std::string_view name;
    std::string_view target;
    void (*change)(const std::string& assets, const std::string& outside);
    int status;
    std::string_view body;
    std::string_view lastModified = {};  // checked when given
  };
  // Decides the expected answer for the file made unreadable: root can still read it.
  const bool root = ::geteuid() == 0;
  // The changes are applied one after another to the same tree, each requesting its own path. The
  // entry that replaces the directory above the tree must stay last, because it takes away the
  // files the others need.
  const Change changes[] = {
      {"overwritten in place", "/inplace.txt",
       [](const std::string& a, const std::string&) { overwriteInPlace(a + "/inplace.txt", "AGAIN"); }, 200,
       "AGAIN"},
      {"renamed over", "/over.txt",
       [](const std::string& a, const std::string&) {
         // The temporary stream is closed at the end of the statement, so the file is complete
         // before it is renamed into place.
         std::ofstream(a + "/over.tmp") << "a longer second version";
         std::filesystem::rename(a + "/over.tmp", a + "/over.txt");
       },
       200, "a longer second version"},
      {"removed", "/gone.txt", [](const std::string& a, const std::string&) { std::filesystem::remove(a + "/gone.txt"); },
       404, "404 page not found\n"},
      {"added", "/added.txt", [](const std::string& a, const std::string&) { std::ofstream(a + "/added.txt") << "new"; },
       200, "new"},
      {"new directory with a file", "/newdir/f.txt",
       [](const std::string& a, const std::string&) {
         // The path answered 404 before, so it is a remembered absence that must be dropped. The
         // file follows its directory immediately, possibly before anyone could start watching the
         // new directory.
         std::filesystem::create_directory(a + "/newdir");
         std::ofstream(a + "/newdir/f.txt") << "in the new directory";
       },
       200, "in the new directory"},
      {"made unreadable", "/locked.txt",
       [](const std::string& a, const std::string&) { ::chmod((a + "/locked.txt").c_str(), 0); }, root ? 200 : 403,
       root ? "locked" : "403 Forbidden\n"},
      {"time stamp set back", "/stamped.txt",
       [](const std::string& a, const std::string&) { setMtime(a + "/stamped.txt", kStamp); }, 200, "stamped",
       kStampText},
      {"link retargeted", "/link.txt",
       [](const std::string& a, const std::string&) { replaceSymlink("other.txt", a + "/link.txt"); }, 200,
       "the other file"},
      {"directory replaced", "/dir/f.txt",
       [](const std::string& a, const std::string&) {
         // The old file is itself untouched and merely reachable elsewhere, as dir.old/f.txt.
         // Looking at the file alone would show no change; the way to it has to be checked.
         std::filesystem::rename(a + "/dir", a + "/dir.old");
         std::filesystem::create_directory(a + "/dir");
         std::ofstream(a + "/dir/f.txt") << "the new directory's";
       },
       200, "the new directory's"},
      {"written through a second name outside the tree", "/twin.txt",
       [](const std::string&, const std::string& o) { overwriteInPlace(o + "/twin.txt", "TWIN"); }, 200, "TWIN"},
      // Far more reports than the queue holds, all about other names beside the tree: the
      // change itself is among those lost.
      {"after the watch's queue overflowed", "/flood.txt",
       [](const std::string& a, const std::string&) {
         const std::string beside = std::filesystem::path(a).parent_path().string() + "/beside";
         // Each pass creates and removes a name, at least two events, so more than 40000 in all
         // against the usual Linux queue limit of 16384. The names beside0 and beside1 alternate
         // and neither is left behind.
         for (int i = 0; i < 20000; ++i) {
           std::string name = beside + std::to_string(i % 2);
           ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644));
           ::unlink(name.c_str());
         }
         overwriteInPlace(a + "/flood.txt", "FLOOD");
       },
       200, "FLOOD"},
      {"the directory above the tree replaced", "/one.txt",
       [](const std::string& a, const std::string&) {
         // The asset directory keeps its inode and moves away with its parent, while a new tree
         // appears at the old path. The answer must come from the path as it now reads, not from
         // the directory opened earlier.
         const std::string top = std::filesystem::path(a).parent_path().string();
         std::filesystem::rename(top, top + ".old");
         std::filesystem::create_directories(a);
         std::ofstream(a + "/one.txt") << "a new tree";
         // The function cannot know which setup is running, so it looks for the link in the moved
         // directory. If the server's root was such a link, it has to be recreated, or the root
         // would be missing.
         if (std::filesystem::is_symlink(top + ".old/via")) std::filesystem::create_symlink(a, top + "/via");
       },
       200, "a new tree"},
  };
  const struct {
    std::string_view name;
    bool throughLink;
  } setups[] = {{"tree watched", false}, {"root reached through a link", true}};
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    harness::TempDir top, outside, sock;
    sock.write("docker.sock", "");
    const std::string assets = top.path() + "/assets";
    for (auto [rel, body] : std::initializer_list<std::pair<const char*, const char*>>{
             {"inplace.txt", "first"},  {"over.txt", "first"},  {"gone.txt", "first"},
             {"locked.txt", "locked"},  {"stamped.txt", "stamped"}, {"other.txt", "the other file"},
             {"one.txt", "the one file"}, {"dir/f.txt", "the old directory's"}, {"flood.txt", "flood"}}) {
      top.write("assets/" + std::string(rel), body);
    }
    // The target is relative and resolved in the link's own directory, so the link first leads to
    // the one.txt in the assets.
    std::filesystem::create_symlink("one.txt", assets + "/link.txt");
    outside.write("twin.txt", "twin");
    // Both names share one inode. A write through the outside name happens in another directory,
    // so a watch on the asset directory alone gets no report of it.
    std::filesystem::create_hard_link(outside.path() + "/twin.txt", assets + "/twin.txt");
    if (s.throughLink) std::filesystem::create_symlink(assets, top.path() + "/via");
    harness::ServerProcess server({"--host", "unix://" + sock.path() + "/docker.sock", "--assets",
                                   s.throughLink ? top.path() + "/via" : assets});
    // Settled files are kept in memory as well as open.
    ::usleep(2100 * 1000);
    // One connection: one serving thread and what it keeps.
    harness::HttpConnection conn(server.port());
    auto fetch = [&](std::string_view target) {
      EXPECT_TRUE(conn.send(harness::buildRequest("GET", std::string(target), server.port())));
      return conn.read().value_or(HttpResponse{});
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      // The path is fetched twice before the change, so that whatever the server keeps is in place
      // and in use. Absent files are prepared in the same way, by two 404s.
      auto before = fetch(c.target);
      EXPECT_EQ(fetch(c.target).body, before.body);
      c.change(assets, outside.path());
      // Sent right after the change with no pause and no retry: a single stale answer is a
      // failure.
      auto after = fetch(c.target);
      EXPECT_EQ(after.status, c.status);
      EXPECT_EQ(after.body, c.body);
      if (!c.lastModified.empty()) EXPECT_EQ(after.header("Last-Modified"), c.lastModified);
    }
    // Confirms that the two setups really took different ways: exactly one inotify instance for
    // the watched tree, none for the root behind a link. It also shows that the changes, including
    // the overflow, left no extra instance behind.
    EXPECT_EQ(watchInstances(server.pid()), s.throughLink ? 0 : 1);
    // The last change moved the original tree to this name, which no TempDir here was created
    // with, so it is removed by hand.
    std::filesystem::remove_all(top.path() + ".old");
  }
}
