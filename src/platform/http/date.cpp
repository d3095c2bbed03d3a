#include "platform/http/date.h"

#include <array>
#include <chrono>

namespace platform::http {
namespace {

// Sunday and January come first because the formatter indexes these tables with tm_wday and
// tm_mon. Unlike the names from strftime, they do not change with the locale.
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs `v` from 0 to 99; any other value would write characters that are not digits.
void twoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

constexpr char kLongDays[7][10] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};

// Reads the text of the date field by field; every step fails the whole parse once one
// has failed.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return fail();
    s_.remove_prefix(lit.size());
    return true;
  }

  // Reads exactly `width` digits.
  bool Digits(size_t width, int& out) {
    if (s_.size() < width) return fail();
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return fail();
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(width);
    out = v;
    return true;
  }

  // Reads a short day name and checks nothing else about it.
  bool ShortDay() {
    for (const char* d : kDays) {
      if (s_.starts_with(d)) {
        s_.remove_prefix(3);
        return true;
      }
    }
    return fail();
  }

  // Full names differ in length, so the length of the matched name is removed. No name in the
  // table begins another, so the first match is the right one.
  bool LongDay() {
    for (const char* d : kLongDays) {
      if (s_.starts_with(d)) {
        s_.remove_prefix(std::string_view(d).size());
        return true;
      }
    }
    return fail();
  }

  // Reads a month name and gives its number, 1 to 12.
  bool Month(int& out) {
    for (int m = 0; m < 12; ++m) {
      if (s_.starts_with(kMonths[m])) {
        s_.remove_prefix(3);
        out = m + 1;
        return true;
      }
    }
    return fail();
  }

  // Reads "HH:MM:SS".
  bool Clock(int& h, int& m, int& sec) {
    // Checks the form only: "25:61:61" is read here and refused later by toTime.
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }

  // Reports whether everything was read and nothing failed.
  bool Done() const { return ok_ && s_.empty(); }
  std::string_view Rest() const { return s_; }

 private:
  // Emptying the text makes later reads fail too. The flag is still needed, since Done would
  // otherwise take the emptied text for one read to its end.
  bool fail() {
    ok_ = false;
    s_ = {};
    return false;
  }

  std::string_view s_;
  bool ok_ = true;
};

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDaysIn[m - 1];
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted first: January of year 0 gives y =
  // -1, era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before the month, counted from March: 31 for April, 245 for
  // November. November 6 is therefore day 250.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era 4 gives 584388 and doe is 135080, which add up to 719468, so the
  // result is 0.
  return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, as it indexes the table of month lengths; DateReader::Month gives no
// other value. The remaining fields come from digits without a sign, so only their upper bounds
// are tested. A leap second, written as 60, is refused.
std::optional<std::time_t> toTime(int64_t year, int month, int day, int h, int m, int s) {
  if (day < 1 || day > daysInMonth(year, month) || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  const int64_t seconds = int64_t{h} * 3600 + int64_t{m} * 60 + s;
  return static_cast<std::time_t>(daysFromCivil(year, month, day) * 86400 + seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseFixdate(std::string_view text) {
  DateReader r(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  const bool read = r.ShortDay() && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") &&
                    r.Month(month) && r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") &&
                    r.Clock(h, m, s) && r.Literal(" GMT");
  if (!read || !r.Done()) return std::nullopt;
  return toTime(year, month, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parseRfc850(std::string_view text, std::time_t now) {
  DateReader r(text);
  int day = 0, month = 0, yy = 0, h = 0, m = 0, s = 0;
  const bool read = r.LongDay() && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") &&
                    r.Month(month) && r.Literal("-") && r.Digits(2, yy) && r.Literal(" ") &&
                    r.Clock(h, m, s) && r.Literal(" GMT");
  if (!read || !r.Done()) return std::nullopt;
  std::tm tm{};
  gmtime_r(&now, &tm);
  const int64_t this_year = int64_t{tm.tm_year} + 1900;
  int64_t year = this_year - this_year % 100 + yy;
  // The two digits are first placed in the current century, then moved back when that lies more
  // than 50 years ahead. In 2024, "94" becomes 2094 and then 1994, while "30" stays 2030.
  if (year > this_year + 50) year -= 100;
  return toTime(year, month, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"; the day of the month may also have two digits.
std::optional<std::time_t> parseAsctime(std::string_view text) {
  DateReader r(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  bool read = r.ShortDay() && r.Literal(" ") && r.Month(month) && r.Literal(" ");
  // A one-digit day is padded with a blank.
  read =
      read && (r.Rest().starts_with(' ') ? r.Literal(" ") && r.Digits(1, day) : r.Digits(2, day));
  read = read && r.Literal(" ") && r.Clock(h, m, s) && r.Literal(" ") && r.Digits(4, year);
  if (!read || !r.Done()) return std::nullopt;
  return toTime(year, month, day, h, m, s);
}

}  // namespace

bool FormatHttpDate(std::time_t t, char* out) {
  // The date's four digits of year carry 0001-01-01 to 9999-12-31; a file's time can be
  // any second (tmpfs keeps them), and the calendar arithmetic below overflows far out.
  if (t < kFirstHttpDate || t > kLastHttpDate) return false;
  // Calendar arithmetic rather than gmtime_r, which takes the time zone lock on every
  // call: a date is formatted for every file's modification time.
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  const sys_days date = floor<days>(at);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> clock{at - date};
  const int year = static_cast<int>(ymd.year());
  const char* day = kDays[weekday{date}.c_encoding() % 7];
  const char* month = kMonths[(static_cast<unsigned>(ymd.month()) + 11) % 12];
  out[0] = day[0];
  out[1] = day[1];
  out[2] = day[2];
  out[3] = ',';
  out[4] = ' ';
  twoDigits(out + 5, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out[7] = ' ';
  out[8] = month[0];
  out[9] = month[1];
  out[10] = month[2];
  out[11] = ' ';
  twoDigits(out + 12, year / 100);
  twoDigits(out + 14, year % 100);
  out[16] = ' ';
  twoDigits(out + 17, static_cast<int>(clock.hours().count()));
  out[19] = ':';
  twoDigits(out + 20, static_cast<int>(clock.minutes().count()));
  out[22] = ':';
  twoDigits(out + 23, static_cast<int>(clock.seconds().count()));
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
  return true;
}

std::string_view CachedHttpDate(std::time_t t) {
  // Direct-mapped by the low bits of the second: files of one site were mostly written at
  // different seconds, and one entry is all that a repeated file needs.
  struct Entry {
    std::time_t second = -1;
    bool valid = false;
    char text[kHttpDateSize];
  };
  constexpr size_t kEntries = 16;
  thread_local std::array<Entry, kEntries> cache;
  Entry& e = cache[static_cast<size_t>(t) % kEntries];
  if (e.second != t || t == -1) {
    e.valid = FormatHttpDate(t, e.text);
    e.second = t;
  }
  return e.valid ? std::string_view(e.text, kHttpDateSize) : std::string_view();
}

void AppendCurrentHttpDate(std::string& out) {
  struct Cache {
    std::time_t second = -1;
    char text[kHttpDateSize];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    (void)FormatHttpDate(now, cache.text);
    cache.second = now;
  }
  out.append(cache.text, kHttpDateSize);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text, std::time_t now) {
  // A text fits at most one form: "Sunday, 06-Nov-94" fails here because "Sun" is not followed by
  // a comma.
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseRfc850(text, now)) return t;
  return parseAsctime(text);
}

// The clock matters only for choosing the century of a two-digit year.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  return ParseHttpDate(text, std::time(nullptr));
}

}  // namespace platform::http
