/*
 * Converts between RFC 3339 timestamps and ZonedTime values, which keep the instant in UTC along
 * with the offset it was written in. Parsing checks each fixed-position field with Digits and
 * validates the calendar date and clock ranges. It then reads optional fractional seconds and a
 * required zone designator, and subtracts the offset to reach UTC. Formatting adds the offset back
 * to get wall-clock time and prints whole seconds, while InLocalZone takes its offset from the
 * machine's local zone.
 */
#include "agent_protocol/rfc3339.hpp"

#include <time.h>

#include <cstdio>

#include "agent_protocol/quote.hpp"

namespace caldrix::agent_protocol {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits starting at pos into out. A range running past the end fails
// rather than reading fewer digits, and out is untouched on any failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::unexpected<Error> Bad(std::string_view text, std::string_view why) {
  return Fail("parsing time " + Quote(text) + ": " + std::string(why));
}

}  // namespace

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, d))
    return Bad(s, "bad date");
  if (s.size() < 11 || s[10] != 'T') return Bad(s, "missing 'T'");
  if (!Digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s.size() < 17 || s[16] != ':' || !Digits(s, 17, 2, sec))
    return Bad(s, "bad time");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects calendar-impossible dates such as 2025-02-30, as well as month 00 or 13 and day
  // 00.
  if (!ymd.ok()) return Bad(s, "day or month out of range");
  // Second 60 is refused, so leap-second timestamps do not parse.
  if (h > 23 || mi > 59 || sec > 59) return Bad(s, "time out of range");
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds. For
      // example, ".5" gives ns 5 with scale 1, and the loop below scales it to 500000000.
      if (scale < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return Bad(s, "bad fractional second");
    for (; scale < 9; ++scale) ns *= 10;
    frac = nanoseconds{ns};
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The zone must be exactly sign, hh, ':' and mm, at pos, pos+1, pos+3 and pos+4, so it takes
    // six characters.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om))
      return Bad(s, "bad zone offset");
    if (oh > 23 || om > 59) return Bad(s, "zone offset out of range");
    // For example, "-01:30" gives (3600 + 1800) * -1 = -5400.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Bad(s, "missing zone offset");
  }
  if (pos != s.size()) return Bad(s, "extra text after the time");
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  ZonedTime t;
  // The wall-clock fields are first treated as if they were UTC, then the offset is subtracted:
  // 18:30:00+01:00 becomes 17:30:00 UTC.
  t.at = time_point_cast<system_clock::duration>(local - seconds{offset} + frac);
  t.offsetSeconds = offset;
  return t;
}

std::string FormatRFC3339(const ZonedTime& t) {
  // Sub-second precision is dropped before the offset is added, so the output never has a
  // fractional part.
  const auto wall = floor<seconds>(t.at) + seconds{t.offsetSeconds};
  const auto dayPoint = floor<days>(wall);
  const year_month_day ymd{dayPoint};
  const hh_mm_ss hms{wall - dayPoint};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (t.offsetSeconds == 0) return out + "Z";
  // Only hours and minutes of the offset are printed, so an offset of -5400 prints as "-01:30" and
  // leftover seconds are lost.
  const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', abs / 3600,
                (abs % 3600) / 60);
  return out + buf;
}

ZonedTime InLocalZone(TimePoint at) {
  const time_t secs = system_clock::to_time_t(at);
  struct tm tmv {};
  // tm_gmtoff is the local zone's offset east of UTC at that instant, so it follows
  // daylight-saving changes.
  localtime_r(&secs, &tmv);
  return ZonedTime{at, static_cast<int>(tmv.tm_gmtoff)};
}

}  // namespace caldrix::agent_protocol
