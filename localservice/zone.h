// Calendar days, times of day and IANA zones (through ICU, which is thread-safe per calendar).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace localservice {

struct CivilDate {
  int year = 0, month = 0, day = 0;
};

// Strict "YYYY-MM-DD" of a real calendar day.
std::optional<CivilDate> parse_date(const std::string& text);
// Strict "HH:MM", 00:00 to 23:59; minutes since midnight.
std::optional<int> parse_time_of_day(const std::string& text);
CivilDate next_day(CivilDate d);

bool is_known_zone(const std::string& zone);
// The instant (ms since the epoch) of a local wall-clock time in the zone.
std::optional<std::int64_t> local_to_utc_ms(const std::string& zone, CivilDate date, int minutes);

// "2026-12-15T12:35:14.123Z"
std::string iso_instant(std::int64_t ms);
std::int64_t now_ms();

}  // namespace localservice
