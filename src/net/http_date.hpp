#pragma once
// HTTP dates (RFC 9110, section 5.6.7).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::net {

// t as an IMF-fixdate in GMT, "Sun, 06 Nov 1994 08:49:37 GMT"; times before 1970 and years past
// 9999 are written as well, the year in as many digits as it takes.
std::string formatHttpDate(std::time_t t);

// The text of the time formatted last, kept for a caller that asks for the same time again
// and again (the current second, a file's modification time); one per thread.
class HttpDateCache {
 public:
  // formatHttpDate(t), formatted only when t differs from the time before; the reference
  // holds until the next call.
  const std::string& format(std::time_t t) {
    if (t != last_) {
      text_ = formatHttpDate(t);
      last_ = t;
    }
    return text_;
  }

 private:
  std::time_t last_ = 0;
  std::string text_ = formatHttpDate(0);
};

// The time an HTTP date names, in any of the three forms a recipient accepts: IMF-fixdate,
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit years from 69 meaning 19xx, any zone
// abbreviation taken as GMT) and asctime ("Sun Nov  6 08:49:37 1994"). Nothing for anything
// else, an impossible date included.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace kestrane::net
