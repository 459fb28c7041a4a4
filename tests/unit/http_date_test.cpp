/*
 * Checks the formatting and parsing of HTTP dates in both directions. One table pins down known
 * instants, a long sweep compares the formatter with the C library and feeds its text back to the
 * parser, and another table covers the older date forms and texts that must be refused. The cache
 * is asked for a sequence of times and must give the right text for each.
 */
#include "net/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace kestrane::net {
namespace {

TEST(HttpDate, KnownAnswers) {
  struct Case {
    std::time_t t;
    std::string_view text;
  };
  // The -1 case lies before the epoch, where division has to round down: it is day -1 at second
  // 86399, not day 0 at second -1.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110's example
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatHttpDate(c.t), c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.t);
  }
}

// The arithmetic gives what the C library's gmtime_r and strftime give, day by day over
// four centuries and at a different time of day each day.
TEST(HttpDate, FormatMatchesTheCLibrary) {
  // A step is one day plus 1 h 0 min 7 s, from the start of 1900 up to 2300, so the sweep crosses
  // the leap year 2000 and the common year 2100.
  for (std::time_t t = -2208988800; t < 10413792000; t += 86400 + 3607) {
    std::tm gmt{};
    ASSERT_NE(gmtime_r(&t, &gmt), nullptr);
    char want[40];
    std::size_t n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    // ASSERT ends the sweep at the first mismatch; EXPECT could print one for each of some 140,000
    // steps.
    ASSERT_EQ(formatHttpDate(t), std::string_view(want, n)) << t;
    ASSERT_EQ(parseHttpDate(formatHttpDate(t)), t) << t;
  }
}

TEST(HttpDate, ParsesTheObsoleteFormsAndRejectsOthers) {
  struct Case {
    std::string_view name, text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"RFC 850, other zone", "Sunday, 06-Nov-94 08:49:37 PST", 784111777},
      {"RFC 850, year 68 is 2068", "Thursday, 01-Mar-68 00:00:00 GMT", 3097785600},
      {"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
      {"asctime, two-digit day", "Thu Nov 10 08:49:37 1994", 784457377},
      {"empty", "", std::nullopt},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"no zone", "Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"other zone in IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"30 February", "Wed, 30 Feb 2000 00:00:00 GMT", std::nullopt},
      {"29 February of a common year", "Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseHttpDate(c.text), c.want);
  }
}

TEST(HttpDateCache, FollowsTheTimeAskedFor) {
  HttpDateCache cache;
  EXPECT_EQ(cache.format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same second twice, the next second, then a jump back: a cache that refreshed only when
  // time moved forward would fail on the last call.
  EXPECT_EQ(cache.format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.format(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace kestrane::net
