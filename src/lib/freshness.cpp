// An expiry is compared in whole seconds since 1970 so that no time zone of the machine enters.
#include "lib/freshness.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "base/config.h"
#include "base/text.h"

namespace vk {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: -1 becomes -400
  // / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count for 1970-01-01 itself: era 4 gives 584388 and day 135080 of that era makes
  // up the rest, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Doesn't check the length, so the caller must ensure that `at + count` lies within the text.
// Signs and spaces are refused.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> utc_seconds(std::string_view text) {
  // 20 characters is the form without a fraction, which makes the fixed positions read below
  // valid.
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // What stands between the seconds and the "Z": ".25" in 2027-02-01T00:00:00.25Z.
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    unsigned ignored;
    // A point needs at least one digit after it. A long fraction may wrap the unsigned value,
    // which is defined and not used.
    if (rest.size() < 2 || rest[0] != '.' || !digits(rest, 1, rest.size() - 1, ignored)) return std::nullopt;
  }
  static constexpr std::array<unsigned, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes kDays. Second 60 is accepted for leap seconds and gives
  // the same number as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string russian_date(std::int64_t seconds) {
  static constexpr std::array<const char*, 12> kMonths = {"января", "февраля", "марта",    "апреля",
                                                          "мая",    "июня",    "июля",     "августа",
                                                          "сентября", "октября", "ноября", "декабря"};
  // Rounds down before 1970 too: -1 gives (-1 - 86399) / 86400 = -1, which is 31 December 1969.
  const std::chrono::sys_days day{std::chrono::days{seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400}};
  const std::chrono::year_month_day date{day};
  return fmt::format("{} {} {}", static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()));
}

std::string utc_text(SystemTime time) {
  // Floor, not a truncating cast, keeps the time of day from going negative for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

Result<void> check_fresh(std::string_view expires, SystemTime now) {
  if (expires.empty()) return {};
  auto end = utc_seconds(expires);
  if (!end) return fail(fmt::format("JSON: expires: {} is not a UTC time like 2027-02-01T00:00:00Z", debug_quoted(expires)));
  const auto at = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // The end is exclusive: a document expiring at 00:00:00 still holds at 23:59:59.9, which floors
  // to 23:59:59, and fails at 00:00:00 exactly.
  if (at < *end) return {};
  return fail("Подпись выпуска устарела: она действовала до " + russian_date(*end));
}

SystemTime document_clock() {
  auto now = std::chrono::system_clock::now();
  // Without test hooks the variable is never read. Text that is no number moves the clock by 0
  // days, and a negative number moves it back.
  if constexpr (config::test_hooks) {
    // Tests move the launcher's clock by whole days, as a machine whose clock is wrong would.
    if (const char* days = std::getenv("VOSKELIN_TEST_CLOCK_DAYS")) now += std::chrono::days(std::atoi(days));
  }
  return now;
}

}  // namespace vk
