// HTTP dates: the IMF-fixdate that Date and Last-Modified carry, and the three forms a
// recipient accepts in conditional requests.

#include "net/http_date.hpp"

#include <array>
#include <cstdint>

namespace kestrane::net {
namespace {

// Converts between time_t and HTTP date text by integer arithmetic. Formatting splits the time
// into days and seconds, then turns the day count into a calendar date. Parsing tries three
// layouts in turn, each with a fresh DateScanner over the whole text, and passes the fields
// through parseClock to makeTime, which checks their ranges. Once a weekday name and its separator
// match, that layout is final: a later mismatch gives nullopt, not a try at the next one. The
// weekday is matched as a name but not compared with the date.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // shifted year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, so 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the count for 1970-01-01 from 0000-03-01, so
  // that date yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1..12, as it indexes the table.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Holds for v in 0..99 only.
void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Reads fixed-layout date text from left to right.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Yields the index from 0 of the first name that matches, so callers add 1 to get a month
  // number.
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }
  // Exactly `width` digits.
  std::optional<unsigned> digits(std::size_t width) {
    if (s_.size() < width) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    s_.remove_prefix(width);
    return v;
  }
  // A zone abbreviation such as "GMT" or "PST"; taken as UTC.
  bool zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    // The whole run of capitals counts, so a longer word is refused rather than cut to its first
    // letters.
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool atEnd() const { return s_.empty(); }

 private:
  // What is still unread. A step that fails leaves it unchanged, which lets callers try an
  // alternative; the characters belong to the caller.
  std::string_view s_;
};

std::optional<std::time_t> makeTime(std::int64_t year, unsigned mon, unsigned day, unsigned h, unsigned m,
                                    unsigned s) {
  // The month is tested before daysInMonth uses it. Second 60, a leap second, is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > daysInMonth(year, mon) || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  // 6 Nov 1994 08:49:37 is day 9075 plus 31777 seconds, 784111777.
  return static_cast<std::time_t>(daysFromCivil(year, mon, day) * 86400 + h * 3600 + m * 60 + s);
}

std::optional<std::time_t> parseClock(DateScanner& d, std::int64_t year, unsigned mon, unsigned day) {
  auto h = d.digits(2);
  if (!h || !d.literal(":")) return std::nullopt;
  auto m = d.digits(2);
  if (!m || !d.literal(":")) return std::nullopt;
  auto s = d.digits(2);
  if (!s) return std::nullopt;
  return makeTime(year, mon, day, *h, *m, *s);
}

}  // namespace

// Plain arithmetic (H. Hinnant's civil_from_days): no locale, and none of the time zone lock
// that gmtime_r takes.
std::string formatHttpDate(std::time_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  // Division truncates toward zero, so earlier times need a borrow: t = -1 becomes day -1, second
  // 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // The remainder can be as low as -6; adding 11 keeps it positive and maps day 0 to index 4,
  // "Thu".
  const auto wday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, the last
  // term makes it 145999 / 365 = 399; without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the March-based count: doy 250 gives mp 8, day 250 - 245 + 1 = 6 and month 11.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mon = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they belong to.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (mon <= 2);

  std::string out;
  out.reserve(29);
  out.append(kShortDays[wday]).append(", ");
  appendTwo(out, static_cast<int>(day));
  out.push_back(' ');
  out.append(kMonths[mon - 1]).push_back(' ');
  out.append(std::to_string(year)).push_back(' ');
  appendTwo(out, static_cast<int>(secs / 3600));
  out.push_back(':');
  appendTwo(out, static_cast<int>(secs / 60 % 60));
  out.push_back(':');
  appendTwo(out, static_cast<int>(secs % 60));
  out.append(" GMT");
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateScanner d(text);
    if (d.name(kShortDays) && d.literal(", ")) {
      auto day = d.digits(2);
      if (!day || !d.literal(" ")) return std::nullopt;
      auto mon = d.name(kMonths);
      if (!mon || !d.literal(" ")) return std::nullopt;
      auto year = d.digits(4);
      if (!year || !d.literal(" ")) return std::nullopt;
      auto t = parseClock(d, *year, *mon + 1, *day);
      if (!t || !d.literal(" GMT") || !d.atEnd()) return std::nullopt;
      return t;
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    DateScanner d(text);
    if (d.name(kLongDays) && d.literal(", ")) {
      auto day = d.digits(2);
      if (!day || !d.literal("-")) return std::nullopt;
      auto mon = d.name(kMonths);
      if (!mon || !d.literal("-")) return std::nullopt;
      auto yy = d.digits(2);
      if (!yy || !d.literal(" ")) return std::nullopt;
      // 68 becomes 2068, 69 becomes 1969.
      std::int64_t year = *yy < 69 ? 2000 + *yy : 1900 + *yy;
      auto t = parseClock(d, year, *mon + 1, *day);
      if (!t || !d.literal(" ") || !d.zone() || !d.atEnd()) return std::nullopt;
      return t;
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    DateScanner d(text);
    if (d.name(kShortDays) && d.literal(" ")) {
      auto mon = d.name(kMonths);
      if (!mon || !d.literal(" ")) return std::nullopt;
      // The blank after the month is already consumed, so a second one is the padding of a
      // one-digit day.
      std::optional<unsigned> day = d.literal(" ") ? d.digits(1) : d.digits(2);
      if (!day || !d.literal(" ")) return std::nullopt;
      // The copy keeps the position of the clock while d moves on to the year.
      DateScanner clock = d;
      // The year comes after the clock; read the clock once the year is known.
      if (!d.digits(2) || !d.literal(":") || !d.digits(2) || !d.literal(":") || !d.digits(2) || !d.literal(" ")) {
        return std::nullopt;
      }
      auto y = d.digits(4);
      if (!y || !d.atEnd()) return std::nullopt;
      // The pass above checked only the layout; this second read checks the ranges of the clock
      // and the date.
      return parseClock(clock, *y, *mon + 1, *day);
    }
  }
  return std::nullopt;
}

}  // namespace kestrane::net
