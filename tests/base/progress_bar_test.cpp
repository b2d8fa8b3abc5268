// The terminal progress bar: its text at every width, and the figures it draws.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/progress_bar.h"
#include "base/text.h"

namespace vk {
namespace {

// The constant is 64 bits wide, so a product such as 8000 * MiB does not overflow 32 bits.
constexpr std::uint64_t MiB = 1 << 20;

// The bar takes the room that the other fields leave in 79 columns, up to 24 cells: the quarter
// case keeps 21, of which 25% fills 5. The time left is the remainder over the speed, so 3 MiB at
// 2 MiB/s is 1.5 s, shown as 0:02. A total of zero counts as 100%, and a share above the total is
// held there while the amounts stay as given.
TEST(ProgressLine, ShowsPhaseShareAmountsSpeedAndTimeLeft) {
  struct Case {
    const char* name;
    const char* phase;
    std::uint64_t done, total;
    std::optional<double> speed;
    std::string line;
  } cases[] = {
      {"start, no speed yet", "Загружаем", 0, 4 * MiB, std::nullopt,
       "Загружаем [------------------------]   0%  0.0 / 4.0 МиБ  осталось --:--"},
      {"a quarter, the bar a little narrower", "Загружаем", MiB, 4 * MiB, 2.0 * MiB,
       "Загружаем [#####----------------]  25%  1.0 / 4.0 МиБ  2.0 МиБ/с  осталось 0:02"},
      {"no phase", "", 3 * MiB, 4 * MiB, 0.5 * MiB,
       "[##################------]  75%  3.0 / 4.0 МиБ  0.5 МиБ/с  осталось 0:02"},
      {"hours left", "Собираем игру", 0, 8000 * MiB, 1.0 * MiB,
       "Собираем игру [-----------]   0%  0.0 / 8000.0 МиБ  1.0 МиБ/с  осталось 2:13:20"},
      {"done", "Проверяем установку", 4 * MiB, 4 * MiB, 9.0 * MiB,
       "Проверяем установку [###########] 100%  4.0 / 4.0 МиБ  9.0 МиБ/с  осталось 0:00"},
      {"nothing to do", "Проверяем установку", 0, 0, std::nullopt,
       "Проверяем установку [#####################] 100%  0.0 / 0.0 МиБ  осталось --:--"},
      {"more done than the total", "", 5 * MiB, 4 * MiB, 1.0 * MiB,
       "[########################] 100%  5.0 / 4.0 МиБ  1.0 МиБ/с  осталось 0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.phase, c.done, c.total, c.speed), c.line) << c.name;
}

// As room shrinks the bar narrows to 8 cells and then goes, followed by the amounts, the speed and
// the phase. At 71 columns the 8-cell bar just fits; at 70 it is dropped rather than drawn with 7.
// Below that the text is cut, and width 4 gives three characters because no trailing space is
// kept.
TEST(ProgressLine, FitsTheWidth) {
  struct Case {
    std::size_t width;
    std::string line;
  } cases[] = {
      {200, "Загружаем [###---------------------]  14%  120.0 / 812.0 МиБ  15.2 МиБ/с  осталось 0:46"},
      {79, "Загружаем [##--------------]  14%  120.0 / 812.0 МиБ  15.2 МиБ/с  осталось 0:46"},
      {71, "Загружаем [#-------]  14%  120.0 / 812.0 МиБ  15.2 МиБ/с  осталось 0:46"},
      {70, "Загружаем 14%  120.0 / 812.0 МиБ  15.2 МиБ/с  осталось 0:46"},
      {58, "Загружаем 14%  15.2 МиБ/с  осталось 0:46"},
      {39, "Загружаем 14%  осталось 0:46"},
      {27, "14%  осталось 0:46"},
      {10, "14%  остал"},
      {4, "14%"},
      {0, ""},
  };
  for (const auto& c : cases) {
    std::string line = progress_line("Загружаем", 120 * MiB, 812 * MiB, 15.2 * MiB, c.width);
    EXPECT_EQ(line, c.line) << "width " << c.width;
    EXPECT_LE(columns(line), c.width) << "width " << c.width;
  }
}

// What a bar wrote to a temporary file.
std::string written(std::FILE* file) {
  // The file position stands for the length, so this must run right after the last write.
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  return text;
}

// After a resume the bytes found in place count for the share but not for the speed, nor for
// the time spent checking them.
TEST(ProgressBar, FiguresCountOnlyThisRunsTransfer) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::chrono::steady_clock::time_point now{};
  {
    ProgressBar bar(file, [] { return std::size_t{100}; }, [&] { return now; });
    bar.update("Подготовка", 0, 10 * MiB, 0);
    now += std::chrono::seconds(3);
    bar.update("Подготовка", 6 * MiB, 10 * MiB, 0);
    bar.update("Загружаем", 6 * MiB, 10 * MiB, 0);
    now += std::chrono::seconds(2);
    // 1 MiB in the 2 s since this phase began is 0.5 MiB/s, so the remaining 3 MiB take 6 s.
    // Counting the 3 s before it would give 0.2 MiB/s and 15 s.
    bar.update("Загружаем", 7 * MiB, 10 * MiB, 1 * MiB);
  }
  std::string text = written(file);
  std::fclose(file);
  ASSERT_TRUE(text.ends_with("\n")) << text;
  std::string last = text.substr(text.rfind('\r') + 1);
  EXPECT_EQ(last, "Загружаем [################--------]  70%  7.0 / 10.0 МиБ  0.5 МиБ/с  осталось 0:06\n");
}

// The line stays one column short of the terminal, which is asked at every redraw, and blanks
// what a longer line before it left.
TEST(ProgressBar, FollowsTheTerminalsWidth) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::size_t terminal = 80;
  std::chrono::steady_clock::time_point now{};
  {
    ProgressBar bar(file, [&] { return terminal; }, [&] { return now; });
    bar.update("Загружаем", 0, 4 * MiB, 0);
    terminal = 30;
    // 29 columns hold neither bar nor phase: 20 columns of text are padded with 9 blanks, up to
    // the new width and not to the 72 columns of the old line.
    bar.update("Проверяем установку", 4 * MiB, 4 * MiB, 0);
  }
  std::string text = written(file);
  std::fclose(file);
  EXPECT_EQ(text,
            "\rЗагружаем [------------------------]   0%  0.0 / 4.0 МиБ  осталось --:--"
            "\r100%  осталось --:--         \n");
}

}  // namespace
}  // namespace vk
