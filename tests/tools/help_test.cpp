// --help and -h of voskelin-release and of each of its subcommands.
#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/subprocess.h"

namespace vk {
namespace {

test::Finished release_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VK_RELEASE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv);
}

// The first line of `text` wider than 80 columns, or "".
std::string wide_line(const std::string& text) {
  // min() turns npos into the size, so a last line without a line end is measured too; at then
  // passes the size and the loop ends.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    if (columns(line) > 80) return line;
    at = end + 1;
  }
  return "";
}

const char* const kCommands[] = {"keygen", "key", "catalog", "sign", "publish", "resign", "validate", "verify", "launcher", "prune", "keys"};

TEST(ReleaseHelp, ListsEveryCommand) {
  for (const char* word : {"--help", "-h"}) {
    auto r = release_tool({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_TRUE(r.out.starts_with("Использование: voskelin-release COMMAND [ARGUMENTS]\n               voskelin-release --help | --version\n"))
        << r.out;
    for (const char* name : kCommands) {
      EXPECT_NE(r.out.find("\n  " + std::string(name) + " "), std::string::npos) << name << " in\n" << r.out;
    }
    EXPECT_NE(r.out.find("\nКод выхода: 0 "), std::string::npos) << r.out;
    EXPECT_EQ(wide_line(r.out), "") << "lines fit an 80-column terminal";
  }
}

TEST(ReleaseHelp, EveryCommandExplainsItself) {
  for (const char* name : kCommands) {
    for (const char* word : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(name) + " " + word);
      // Help wins over arguments that would not fit.
      auto r = release_tool({name, "--no-such-option", word});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // Options first, or the operands of a command that has none ("key FILE").
      const std::string first = name == std::string_view("key") ? "FILE" : "--";
      EXPECT_TRUE(r.out.starts_with("Использование: voskelin-release " + std::string(name) + " " + first)) << r.out;
      EXPECT_NE(r.out.find("\nАргументы:\n  " + first), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nПример:\n  voskelin-release " + std::string(name) + " "), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\nКод выхода: 0 при успехе, 1 при ошибке"), std::string::npos) << r.out;
      EXPECT_EQ(wide_line(r.out), "") << "lines fit an 80-column terminal";
      // The prose is Russian, as every message of the tool is.
      EXPECT_EQ(r.out.find(" the "), std::string::npos) << r.out;
    }
  }
}

TEST(ReleaseHelp, AnOptionsValueIsNotAHelpRequest) {
  auto r = release_tool({"validate", "--platform", "-h", "--channel", "stable", "/nonexistent/stable.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Не тот канал или платформа: неизвестная платформа \"-h\": есть windows, linux и mac\n");
}

}  // namespace
}  // namespace vk
