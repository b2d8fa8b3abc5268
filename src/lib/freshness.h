// How long a signed document holds: its "expires" time, read as UTC, and the refusal of a
// document past it.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

using SystemTime = std::chrono::system_clock::time_point;

// Seconds since 1970 of a UTC time written as 2027-02-01T00:00:00Z (RFC 3339 with the "Z"
// zone, optionally fractional seconds, which are dropped), or nullopt for any other text.
std::optional<std::int64_t> utc_seconds(std::string_view text);

// The time `seconds` as the launcher's texts show it: "1 февраля 2027" (its UTC day).
std::string russian_date(std::int64_t seconds);

// `time` as a document writes it: 2027-02-01T00:00:00Z (whole seconds).
std::string utc_text(SystemTime time);

// "Подпись выпуска устарела: она действовала до <дата>" when `expires` (as a document writes it;
// empty: no end) lies before `now`. A time that is not UTC text fails as well.
Result<void> check_fresh(std::string_view expires, SystemTime now);

// The clock a launcher judges documents by: the system's (moved by VOSKELIN_TEST_CLOCK_DAYS whole
// days in a build with test hooks).
SystemTime document_clock();

}  // namespace vk
