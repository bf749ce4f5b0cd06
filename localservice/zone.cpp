/*
 * Turns strict date and clock strings into calendar values and combines them with a zone name into
 * a UTC instant, which can be printed as ISO text. Parsers reject bad input with nullopt, while
 * the helpers that take a CivilDate rely on it being valid already. Zone names go to ICU as
 * UTF-16, and each conversion opens its own calendar, so calls share no state.
 */
#include "zone.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace localservice {

namespace {

bool all_digits(const std::string& s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A UTF-8 string never needs more UTF-16 units than it has bytes, so size + 1 also fits the
// terminator, which the resize drops. Malformed UTF-8 yields an empty vector.
std::vector<UChar> to_uchars(const std::string& s) {
  std::vector<UChar> out(s.size() + 1);
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::optional<CivilDate> parse_date(const std::string& text) {
  // The length test must come first, as it keeps the indexing in bounds; the digit tests keep stoi
  // from throwing.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text, 0, 4) ||
      !all_digits(text, 5, 2) || !all_digits(text, 8, 2)) {
    return std::nullopt;
  }
  CivilDate d{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
              std::stoi(text.substr(8, 2))};
  // The month range is checked before days_in_month uses it as an array index.
  if (d.year < 1970 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  return d;
}

std::optional<int> parse_time_of_day(const std::string& text) {
  if (text.size() != 5 || text[2] != ':' || !all_digits(text, 0, 2) || !all_digits(text, 3, 2)) {
    return std::nullopt;
  }
  int h = std::stoi(text.substr(0, 2)), m = std::stoi(text.substr(3, 2));
  if (h > 23 || m > 59) return std::nullopt;
  // "09:30" gives 9 * 60 + 30 = 570.
  return h * 60 + m;
}

CivilDate next_day(CivilDate d) {
  // 2023-12-31 overflows the day, then the month, giving 2024-01-01.
  if (++d.day > days_in_month(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

bool is_known_zone(const std::string& zone) {
  if (zone.empty() || zone.size() > 64) return false;
  auto id = to_uchars(zone);
  if (id.empty()) return false;
  UChar canonical[128];
  UBool is_system = false;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(id.data(), static_cast<int32_t>(id.size()), canonical, 128,
                              &is_system, &status);
  // ICU also accepts custom offsets such as "GMT+3"; is_system is false for those, so they are
  // refused.
  return U_SUCCESS(status) && is_system;
}

std::optional<std::int64_t> local_to_utc_ms(const std::string& zone, CivilDate date, int minutes) {
  // ucal_open would silently fall back to GMT for an unknown name.
  if (!is_known_zone(zone)) return std::nullopt;
  auto id = to_uchars(zone);
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* cal =
      ucal_open(id.data(), static_cast<int32_t>(id.size()), "en_US", UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UCalendar, decltype(&ucal_close)> guard(cal, ucal_close);
  // A new calendar holds the current time, and ucal_setDateTime leaves its milliseconds alone, so
  // they are cleared first.
  ucal_clear(cal);
  // ICU months start at 0.
  ucal_setDateTime(cal, date.year, date.month - 1, date.day, minutes / 60, minutes % 60, 0,
                   &status);
  UDate ms = ucal_getMillis(cal, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string iso_instant(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // 1500 ms prints as 1970-01-01T00:00:01.500Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace localservice
