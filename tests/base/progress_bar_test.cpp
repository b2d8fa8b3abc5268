// The terminal progress bar: its text at every width, and the figures it draws.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/progress_bar.h"
#include "base/text.h"

namespace vk {
namespace {

// Checks the progress bar in two layers. progress_line is given plain figures and a width, and its
// text is compared whole, so a changed space, rounding or field width fails a case. ProgressBar is
// then driven through update with a clock and a terminal width that the test controls, writing to
// a temporary file whose bytes are read back. The bar has to be destroyed before that reading,
// since its last newline comes only then. MB is a decimal million, the unit of the drawn МБ.
constexpr std::uint64_t MB = 1'000'000;

TEST(ProgressLine, ShowsPhaseShareAmountsSpeedAndTimeLeft) {
  struct Case {
    const char* name;
    const char* phase;
    std::uint64_t done, total;
    std::optional<double> speed;
    std::string line;
    // False drops both the speed and the time left; the bar may then take its full 24 cells.
    bool timed = true;
  } cases[] = {
      {"start, no speed yet", "Загружаем", 0, 4 * MB, std::nullopt,
       "Загружаем [--------------------]   0%  0.0 / 4.0 МБ     -- МБ/с  осталось --:--"},
      {"a quarter", "Загружаем", MB, 4 * MB, 2.0 * MB,
       "Загружаем [#####---------------]  25%  1.0 / 4.0 МБ    2.0 МБ/с  осталось  0:02"},
      {"no phase", "", 3 * MB, 4 * MB, 0.5 * MB,
       "[##################------]  75%  3.0 / 4.0 МБ    0.5 МБ/с  осталось  0:02"},
      {"hours left, the bar narrower", "Собираем игру", 0, 8000 * MB, 1.0 * MB,
       "Собираем игру [--------]   0%     0.0 / 8000.0 МБ    1.0 МБ/с  осталось 2:13:20"},
      {"done", "Проверяем установку", 4 * MB, 4 * MB, 9.0 * MB,
       "Проверяем установку [##########] 100%  4.0 / 4.0 МБ    9.0 МБ/с  осталось  0:00"},
      {"nothing to do", "Проверяем установку", 0, 0, std::nullopt,
       "Проверяем установку [##########] 100%  0.0 / 0.0 МБ     -- МБ/с  осталось --:--"},
      {"more done than the total", "", 5 * MB, 4 * MB, 1.0 * MB,
       "[########################] 100%  5.0 / 4.0 МБ    1.0 МБ/с  осталось  0:00"},
      {"the megabytes of the limit, a million bytes", "", 0, 4 * MB, 3e6,
       "[------------------------]   0%  0.0 / 4.0 МБ    3.0 МБ/с  осталось  0:01"},
      {"a check counting its own bytes", "Проверяем установку", MB, 4 * MB, 9.0 * MB,
       "Проверяем установку [######------------------]  25%  1.0 / 4.0 МБ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_line(c.phase, c.done, c.total, c.speed, 79, c.timed), c.line) << c.name;
  }
}

// The bar shrinks from 24 cells to 8 first, then whole fields go: bar, amounts, speed, phase. With
// 8 cells the line takes exactly 71 columns, so 70 loses the bar. The remaining 60 columns do not
// fit in 59, which costs the amounts, and the next 42 do not fit in 41, which costs the speed.
// Below that the text is simply cut.
TEST(ProgressLine, FitsTheWidth) {
  struct Case {
    std::size_t width;
    std::string line;
  } cases[] = {
      {200, "Загружаем [###---------------------]  14%  120.0 / 812.0 МБ   15.2 МБ/с  осталось  0:46"},
      {79, "Загружаем [##--------------]  14%  120.0 / 812.0 МБ   15.2 МБ/с  осталось  0:46"},
      {71, "Загружаем [#-------]  14%  120.0 / 812.0 МБ   15.2 МБ/с  осталось  0:46"},
      {70, "Загружаем  14%  120.0 / 812.0 МБ   15.2 МБ/с  осталось  0:46"},
      {59, "Загружаем  14%   15.2 МБ/с  осталось  0:46"},
      {41, "Загружаем  14%  осталось  0:46"},
      {29, " 14%  осталось  0:46"},
      {10, " 14%  оста"},
      {4, " 14%"},
      {0, ""},
  };
  for (const auto& c : cases) {
    std::string line = progress_line("Загружаем", 120 * MB, 812 * MB, 15.2 * MB, c.width);
    EXPECT_EQ(line, c.line) << "width " << c.width;
    // Columns are counted, not bytes: a Cyrillic letter takes two bytes but one column.
    EXPECT_LE(columns(line), c.width) << "width " << c.width;
  }
}

// As the figures grow, no field changes its width: the bar keeps its place and its length at
// every terminal width.
TEST(ProgressLine, KeepsItsLayoutAsTheFiguresGrow) {
  for (std::size_t width : {200, 79, 71, 70, 59, 41}) {
    std::string first = progress_line("Загружаем", 0, 850 * MB, std::nullopt, width);
    for (std::uint64_t done : {std::uint64_t{0}, 5 * MB, 99 * MB, 420 * MB, 850 * MB}) {
      // The slowest speed still leaves 850 / 0.3 = 2833 s, or 47:13. An hour or more would need a
      // longer time field and change the layout.
      for (std::optional<double> speed : {std::optional<double>{}, std::optional<double>{0.3e6}, std::optional<double>{12.5e6},
                                          std::optional<double>{480e6}}) {
        std::string line = progress_line("Загружаем", done, 850 * MB, speed, width);
        EXPECT_EQ(columns(line), columns(first)) << width << ": " << line;
        EXPECT_EQ(line.find('%'), first.find('%')) << width << ": " << line;
        // At width 41 the speed is dropped from both lines, so both searches return npos and still
        // agree.
        EXPECT_EQ(line.find(" МБ/с"), first.find(" МБ/с")) << width << ": " << line;
      }
    }
  }
}

// What a bar wrote to a temporary file.
std::string written(std::FILE* file) {
  // The position after the last write is the length of the text, so it must be taken before the
  // rewind.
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
  // The bar reads this clock through a reference, so time passes only where the test adds to it.
  std::chrono::steady_clock::time_point now{};
  {
    ProgressBar bar(file, [] { return std::size_t{100}; }, [&] { return now; });
    bar.update("Подготовка", 0, 10 * MB, 0);
    now += std::chrono::seconds(3);
    bar.update("Подготовка", 6 * MB, 10 * MB, 0);
    // The phase changes with no time passed and nothing transferred, so the 3 s spent on the first
    // 6 MB must not enter the speed.
    bar.update("Загружаем", 6 * MB, 10 * MB, 0);
    now += std::chrono::seconds(2);
    bar.update("Загружаем", 7 * MB, 10 * MB, 1 * MB);
  }
  std::string text = written(file);
  std::fclose(file);
  ASSERT_TRUE(text.ends_with("\n")) << text;
  std::string last = text.substr(text.rfind('\r') + 1);
  // 1 MB transferred in 2 s gives 0.5 MB/s, and the 3 MB left then take 6 s. The share still
  // counts all 7 of 10 MB: 70%, or 16 of 24 cells.
  EXPECT_EQ(last, "Загружаем [################--------]  70%   7.0 / 10.0 МБ    0.5 МБ/с  осталось  0:06\n");
}

// The line stays three columns short of the terminal, which is asked at every redraw, and blanks
// what a longer line before it left.
TEST(ProgressBar, FollowsTheTerminalsWidth) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::size_t terminal = 80;
  std::chrono::steady_clock::time_point now{};
  {
    ProgressBar bar(file, [&] { return terminal; }, [&] { return now; });
    bar.update("Загружаем", 0, 4 * MB, 0);
    terminal = 30;
    bar.update("Проверяем установку", 4 * MB, 4 * MB, 0);
  }
  std::string text = written(file);
  std::fclose(file);
  // 80 columns leave 77, which gives a bar of 18 cells. 30 leave 27: the second line needs 20 of
  // them and is padded with seven spaces, up to the new width and not the old 77.
  EXPECT_EQ(text,
            "\rЗагружаем [------------------]   0%  0.0 / 4.0 МБ     -- МБ/с  осталось --:--"
            "\r100%  осталось --:--       \n");
}

}  // namespace
}  // namespace vk
