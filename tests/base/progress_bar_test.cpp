// The text of the terminal progress bar.
#include <gtest/gtest.h>

#include "base/progress_bar.h"

namespace vk {
namespace {

TEST(ProgressLine, ShowsPhaseShareAmountsSpeedAndTimeLeft) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    const char* phase;
    std::uint64_t done, total;
    std::optional<double> speed;
    std::string line;
  } cases[] = {
      {"start, no speed yet", "Загружаем", 0, 4 * MiB, std::nullopt,
       "Загружаем [------------------------]   0%  0.0 / 4.0 MiB  --:-- left"},
      {"a quarter", "Загружаем", MiB, 4 * MiB, 2.0 * MiB,
       "Загружаем [######------------------]  25%  1.0 / 4.0 MiB  2.0 MiB/s  0:02 left"},
      {"no phase", "", 3 * MiB, 4 * MiB, 0.5 * MiB,
       "[##################------]  75%  3.0 / 4.0 MiB  0.5 MiB/s  0:02 left"},
      {"hours left", "Собираем игру", 0, 8000 * MiB, 1.0 * MiB,
       "Собираем игру [------------------------]   0%  0.0 / 8000.0 MiB  1.0 MiB/s  2:13:20 left"},
      {"done", "Проверяем установку", 4 * MiB, 4 * MiB, 9.0 * MiB,
       "Проверяем установку [########################] 100%  4.0 / 4.0 MiB  9.0 MiB/s  0:00 left"},
      {"nothing to do", "Проверяем установку", 0, 0, std::nullopt,
       "Проверяем установку [########################] 100%  0.0 / 0.0 MiB  --:-- left"},
      {"more done than the total", "", 5 * MiB, 4 * MiB, 1.0 * MiB,
       "[########################] 100%  5.0 / 4.0 MiB  1.0 MiB/s  0:00 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.phase, c.done, c.total, c.speed), c.line) << c.name;
}

}  // namespace
}  // namespace vk
