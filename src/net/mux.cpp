// The route table and its helpers.

#include "net/mux.hpp"

#include "net/url.hpp"

namespace kestrane::net {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
// True when cleaning would give p back unchanged: rooted, and without "//", "." or ".."
// elements. Most request paths are, and need no cleaning.
bool isCleanRequestPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}
}  // namespace

std::string cleanRequestPath(std::string_view p) {
  if (isCleanRequestPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanPath(rooted);
  // path cleaning drops a trailing slash; put it back.
  if (rooted.back() == '/' && np != "/") {
    if (rooted.size() == np.size() + 1 && rooted.starts_with(np)) return rooted;
    np.push_back('/');
  }
  return np;
}

void ServeMux::handle(std::string pattern, HandlerPtr handler) {
  if (!pattern.empty() && pattern.back() == '/') subtree_[std::move(pattern)] = std::move(handler);
  else exact_[std::move(pattern)] = std::move(handler);
}

bool ServeMux::hasSubtreeAt(std::string_view path) const {
  for (const auto& entry : subtree_) {
    const std::string& pattern = entry.first;
    if (pattern.size() == path.size() + 1 && std::string_view(pattern).starts_with(path)) return true;
  }
  return false;
}

const Handler* ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : subtree_) {
    if (path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = h.get();
      bestLen = pattern.size();
    }
  }
  return best;
}

namespace {

asio::awaitable<void> refuseAsterisk(ResponseWriter& w, const Request& r) {
  if (r.protoAtLeast(1, 1)) w.header().set("Connection", "close");
  w.writeHeader(400);
  co_return;
}

}  // namespace

// Not a coroutine on the common path: the chosen handler's task is handed to the caller, so a
// request does not pay for a frame here.
asio::awaitable<void> ServeMux::serveHTTP(ResponseWriter& w, Request& r) {
  if (r.target == "*") return refuseAsterisk(w, r);
  if (r.method != "CONNECT") {
    std::string_view path = r.url.path;
    if (!isCleanRequestPath(path) || (path.back() != '/' && !exact_.contains(path) && hasSubtreeAt(path))) {
      return redirectToClean(w, r);
    }
  }
  return serveMatched(w, r);
}

asio::awaitable<void> ServeMux::serveMatched(ResponseWriter& w, Request& r) const {
  const Handler* h = match(r.url.path);
  if (h == nullptr) return notFound(w);
  return const_cast<Handler*>(h)->serveHTTP(w, r);
}

asio::awaitable<void> ServeMux::redirectToClean(ResponseWriter& w, Request& r) const {
  std::string cleaned;
  std::string_view path = r.url.path;
  if (!isCleanRequestPath(path)) {
    cleaned = cleanRequestPath(path);
    path = cleaned;
  }
  // A subtree mounted at path + "/" while path itself is not mounted: send the browser there.
  if (path.back() != '/' && !exact_.contains(path) && hasSubtreeAt(path)) {
    std::string target = escapePath(std::string(path) + "/");
    co_await redirect(w, r, std::move(target), 301);
    co_return;
  }
  if (path != r.url.path) {
    std::string target = escapePath(path);
    if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
    co_await redirect(w, r, std::move(target), 301);
    co_return;
  }
  co_await serveMatched(w, r);
}

namespace {

class StripPrefix final : public Handler {
 public:
  StripPrefix(std::string prefix, HandlerPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  // Not a coroutine: the inner handler's task is handed to the caller, one frame fewer.
  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override {
    bool pathHas = r.url.path.starts_with(prefix_);
    bool rawOk = r.url.rawPath.empty() || r.url.rawPath.starts_with(prefix_);
    if (!pathHas || !rawOk) return notFound(w);
    r.url.path.erase(0, prefix_.size());
    if (!r.url.rawPath.empty()) r.url.rawPath.erase(0, prefix_.size());
    return inner_->serveHTTP(w, r);
  }

 private:
  std::string prefix_;
  HandlerPtr inner_;
};

}  // namespace

HandlerPtr stripPrefix(std::string prefix, HandlerPtr inner) {
  return std::make_shared<StripPrefix>(std::move(prefix), std::move(inner));
}

asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string location, int status) {
  if (location.find("://") == std::string::npos && (location.empty() || location.front() != '/')) {
    // Relative to the directory of the request path.
    std::string dir = r.url.path;
    if (dir.empty()) dir = "/";
    dir = dir.substr(0, dir.rfind('/') + 1);
    bool trailing = !location.empty() && location.back() == '/';
    std::string query;
    if (auto q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
      trailing = !location.empty() && location.back() == '/';
    }
    location = cleanPath(dir + location);
    if (trailing && location != "/") location.push_back('/');
    location += query;
  }
  bool hadType = w.header().has("Content-Type");
  w.header().set("Location", location);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    error_code ec;
    co_await w.write(body, ec);
  }
}

asio::awaitable<void> notFound(ResponseWriter& w) { co_await httpError(w, "404 page not found", 404); }

}  // namespace kestrane::net
