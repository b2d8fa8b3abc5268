// The kept window size: what a file must hold to count, and how it is fitted to the screen.
#include "main/window_size.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vk {
namespace {

TEST(WindowSize, OnlyAWholeSizeCounts) {
  test::TempDir dir;
  // All three keys must be there, in any order: whole positive numbers for the sides and a real
  // boolean for `maximized`. 99999999999 does not fit a 32-bit int. One bad field or a missing
  // closing brace voids the whole size; no part of it is kept.
  const std::pair<const char*, std::optional<WindowSize>> cases[] = {
      {R"({"width":900,"height":600,"maximized":false})", WindowSize{900, 600, false}},
      {R"({"maximized":true,"height":600,"width":900})", WindowSize{900, 600, true}},
      {R"({"width":900,"height":600})", std::nullopt},
      {R"({"width":0,"height":600,"maximized":false})", std::nullopt},
      {R"({"width":-900,"height":600,"maximized":false})", std::nullopt},
      {R"({"width":900.5,"height":600,"maximized":false})", std::nullopt},
      {R"({"width":"900","height":600,"maximized":false})", std::nullopt},
      {R"({"width":99999999999,"height":600,"maximized":false})", std::nullopt},
      {R"({"width":900,"height":600,"maximized":1})", std::nullopt},
      {R"({"width":900,"height":600,"maximized":false)", std::nullopt},
      {R"([900,600])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    test::write_file(dir / "window.json", text);
    EXPECT_EQ(load_window_size(dir / "window.json"), expected);
  }
  EXPECT_EQ(load_window_size(dir / "missing.json"), std::nullopt);

  // Saving replaces the empty file left by the last case, and all three fields must come back.
  ASSERT_TRUE(save_window_size(dir / "window.json", {1200, 700, true}));
  EXPECT_EQ(load_window_size(dir / "window.json"), (WindowSize{1200, 700, true}));
}

// The size is first cut to the room, then raised to the minimum, so the minimum wins: 1000x700 in
// a room of 700x500 becomes 760x550, larger than the room. A room of 0 by 0 sets no limit. The
// maximised flag passes through unchanged.
TEST(WindowSize, FitsTheScreenAndKeepsTheMinimum) {
  struct Case {
    WindowSize kept;
    int room_width, room_height;
    WindowSize expected;
  };
  const Case cases[] = {
      {{900, 600, false}, 1280, 800, {900, 600, false}},
      {{3000, 2000, true}, 1280, 800, {1280, 800, true}},
      {{100, 100, false}, 1280, 800, {760, 550, false}},
      {{1000, 700, false}, 0, 0, {1000, 700, false}},
      {{1000, 700, false}, 700, 500, {760, 550, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept.width) + "x" + std::to_string(c.kept.height) + " in " +
                 std::to_string(c.room_width) + "x" + std::to_string(c.room_height));
    EXPECT_EQ(fit_window_size(c.kept, c.room_width, c.room_height, 760, 550), c.expected);
  }
}

}  // namespace
}  // namespace vk
