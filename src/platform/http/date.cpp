#include "platform/http/date.h"

namespace platform::http {
namespace {

constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void twoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void FormatHttpDate(std::time_t t, char* out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Years past 9999 do not fit the fixed width; they cannot come from a clock.
  const int year = tm.tm_year + 1900 < 0 ? 0 : (tm.tm_year + 1900) % 10000;
  const char* day = kDays[tm.tm_wday % 7];
  const char* month = kMonths[tm.tm_mon % 12];
  out[0] = day[0];
  out[1] = day[1];
  out[2] = day[2];
  out[3] = ',';
  out[4] = ' ';
  twoDigits(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0];
  out[9] = month[1];
  out[10] = month[2];
  out[11] = ' ';
  twoDigits(out + 12, year / 100);
  twoDigits(out + 14, year % 100);
  out[16] = ' ';
  twoDigits(out + 17, tm.tm_hour);
  out[19] = ':';
  twoDigits(out + 20, tm.tm_min);
  out[22] = ':';
  twoDigits(out + 23, tm.tm_sec);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

void AppendCurrentHttpDate(std::string& out) {
  struct Cache {
    std::time_t second = -1;
    char text[kHttpDateSize];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    FormatHttpDate(now, cache.text);
    cache.second = now;
  }
  out.append(cache.text, kHttpDateSize);
}

}  // namespace platform::http
