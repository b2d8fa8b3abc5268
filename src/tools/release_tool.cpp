// voskelin-release: turns game builds into signed releases and checks release documents.
#include "tools/release_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/config.h"
#include "base/text.h"
#include "os/arguments.h"

namespace vk::tool {
namespace {

// Help lines fit an 80-column terminal, and a manual page's text column.
constexpr std::size_t kWidth = 78;

// Describes what run_command(), report() and main() return, and appears in the help of each
// command and in the overview, so a change to those codes has to be made here too.
constexpr std::string_view kExitStatus =
    "Код выхода: 0 при успехе, 1 при ошибке (причина — одной строкой в stderr), 2, когда аргументы "
    "не подходят (строка использования в stderr).";

// What opens the usage lines.
constexpr std::string_view kUsageWord = "Использование:";

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

// The option spelled by `word`, or nullptr.
const Option* find_option(const Command& command, std::string_view word) {
  // A word with a single dash is no option and parse() takes it as an operand. The form --keep=3
  // is not supported: the name compared would be "keep=3", which matches nothing and leads to the
  // usage line.
  if (!word.starts_with("--")) return nullptr;
  word.remove_prefix(2);
  auto it = std::find_if(command.options.begin(), command.options.end(),
                         [&](const Option& option) { return option.name == word; });
  // The pointer leads into command.options, so it is valid as long as the command table is.
  return it == command.options.end() ? nullptr : &*it;
}

// nullopt when a word does not fit: an unknown or repeated option, a missing value or required
// option, or another number of operands.
std::optional<Args> parse(const Command& command, const std::vector<std::string>& words) {
  Args args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      args.positional.push_back(word);
      continue;
    }
    const Option* option = find_option(command, word);
    // A second --keep is refused, while an option marked `many` may come again.
    if (option == nullptr || (args.has(option->name) && !option->many)) return std::nullopt;
    // An option without a value name is a plain flag. It is stored with an empty value so that
    // has() finds it.
    if (option->value.empty()) {
      args.options.emplace(option->name, "");
      continue;
    }
    // The next word is taken as the value whatever it looks like, even if it starts with "--", so
    // a value is missing only at the end of the line.
    if (i + 1 == words.size()) return std::nullopt;
    if (auto known = args.options.find(option->name); known != args.options.end()) {
      // Values of a repeated option share one map entry, joined by line breaks in the order given.
      known->second += "\n" + words[++i];
    } else {
      args.options.emplace(option->name, words[++i]);
    }
  }
  for (const Option& option : command.options) {
    if (option.required && !args.has(option.name)) return std::nullopt;
  }
  // The count must match exactly, which is what lets commands index `positional` without testing
  // its size.
  if (args.positional.size() != command.operands.size()) return std::nullopt;
  return args;
}

// Whether a word that is not an option's value asks for help.
bool asks_help(const Command& command, const std::vector<std::string>& words) {
  // Walks the words as parse() does and steps over option values, so in `--out -h` the -h is a
  // file name and not a call for help.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_help(words[i])) return true;
    const Option* option = find_option(command, words[i]);
    if (option != nullptr && !option->value.empty()) ++i;
  }
  return false;
}

// "--name VALUE" as the help shows an option.
std::string spelled(const Option& option) {
  // Gives "--keep N" for an option with a value and "--new FILE…" for one that may be repeated.
  std::string word = fmt::format("--{}", option.name);
  if (!option.value.empty()) word += fmt::format(" {}", option.value);
  if (option.many) word += "…";
  return word;
}

// What follows the subcommand's name in its usage line, one entry per option or operand.
std::vector<std::string> usage_words(const Command& command) {
  std::vector<std::string> words;
  for (const Option& option : command.options) {
    words.push_back(option.required ? spelled(option) : fmt::format("[{}]", spelled(option)));
  }
  for (const Operand& operand : command.operands) words.emplace_back(operand.name);
  return words;
}

// The usage line broken before an option that would pass the width, continued under the
// subcommand's name.
std::string usage_block(const Command& command) {
  std::string prefix = fmt::format("{} voskelin-release {}", kUsageWord, command.name);
  std::string out = prefix;
  std::size_t used = columns(out);
  // Measured in columns and not bytes, because the Cyrillic usage word takes two bytes a letter in
  // UTF-8. It is 14 columns wide and " voskelin-release " adds 18, so continued lines start at
  // column 32, whatever the command's name.
  const std::size_t under_name = used - columns(command.name);
  for (const std::string& word : usage_words(command)) {
    // The 1 is the space before the word. A word that does not fit goes to a new line whole, and
    // the indent replaces that space.
    if (used + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(under_name, ' ');
      used = under_name;
    } else {
      out += ' ';
      ++used;
    }
    out += word;
    used += word.size();
  }
  return out;
}

// "  NAME   help" lines, the help texts lined up in one column and wrapped within it.
std::string table(const std::vector<std::pair<std::string, std::string_view>>& rows) {
  // The widest name has to be known before the first row is laid out, hence two passes over the
  // rows.
  std::size_t width = 0;
  for (const auto& [name, help] : rows) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, help] : rows) {
    // The 4 is the two spaces before the name plus the two after it. With a longest name of 10,
    // the help text gets 78 - 14 = 64 columns and its further lines are indented by 14.
    out += fmt::format("  {:<{}}  {}\n", name, width, wrap(help, kWidth - width - 4, width + 4));
  }
  return out;
}

}  // namespace

// nullopt means the option was not given, which differs from the empty string stored for a flag.
std::optional<std::string> Args::get(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// Kept on one line however long, unlike usage_block(), because run_command() prints it as the
// single error line on stderr.
std::string usage_line(const Command& command) {
  std::string line(command.name);
  for (const std::string& word : usage_words(command)) line += " " + word;
  return line;
}

std::string help_text(const Command& command) {
  std::string out = fmt::format("{}\n\n{}\n", usage_block(command), wrap(command.description, kWidth));
  std::vector<std::pair<std::string, std::string_view>> rows;
  // The spelled names are built here and owned by the rows, while the help texts are views into
  // the command table, which outlives them.
  for (const Option& option : command.options) rows.emplace_back(spelled(option), option.help);
  for (const Operand& operand : command.operands) rows.emplace_back(operand.name, operand.help);
  if (!rows.empty()) out += "\nАргументы:\n" + table(rows);
  out += fmt::format("\nПример:\n  {}\n\n{}\n", command.example, wrap(kExitStatus, kWidth));
  return out;
}

int run_command(const Command& command, const std::vector<std::string>& words) {
  // Asked before parsing, so `prune --help` works without the required --keep and PUB_DIR, which
  // parse() would refuse.
  if (asks_help(command, words)) {
    std::cout << help_text(command);
    return kOk;
  }
  auto args = parse(command, words);
  if (!args) {
    std::cerr << kUsageWord << " voskelin-release " << usage_line(command) << '\n';
    return kUsage;
  }
  return command.run(*args);
}

// Returns kFailed so that a command can print its reason and leave in one statement, `return
// report(...)`.
int report(const std::string& line) {
  std::cerr << line << '\n';
  return kFailed;
}

}  // namespace vk::tool

namespace {

// In the order a publisher meets them.
const vk::tool::Command* const kCommands[] = {
    &vk::tool::kKeygen,  &vk::tool::kKey,      &vk::tool::kCatalog,  &vk::tool::kSign,
    &vk::tool::kPublish, &vk::tool::kResign,   &vk::tool::kValidate, &vk::tool::kVerify,
    &vk::tool::kLauncher, &vk::tool::kPrune,    &vk::tool::kKeys,
};

// Builds the command list from kCommands, so a command added there appears without a change here.
// The second usage line is indented by the width of the usage word in columns, which puts both
// program names under each other.
std::string overview() {
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto* command : kCommands) rows.emplace_back(command->name, command->summary);
  const std::string about =
      "Программа издателя для лаунчера Воскелин: создаёт ключ подписи, превращает сборку игры в "
      "выпуск (его объекты загрузки и подписанный документ) и проверяет документы. publishing.md "
      "(docs/ в исходниках, /usr/share/doc/voskelin-release/ после установки) шаг за шагом "
      "описывает публикацию игры.";
  const std::string usage(vk::tool::kUsageWord);
  return usage + " voskelin-release COMMAND [ARGUMENTS]\n" + std::string(vk::columns(usage), ' ') +
         " voskelin-release --help | --version\n\n" + vk::wrap(about, vk::tool::kWidth) +
         "\n\nКоманды:\n" + vk::tool::table(rows) +
         "\nАргументы команды и пример: voskelin-release COMMAND --help.\n\n" +
         vk::wrap(vk::tool::kExitStatus, vk::tool::kWidth) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> given = vk::os::arguments(argc, argv);
  // given[0] is the command's name, so its arguments start at 1. The min() keeps the start within
  // range when nothing was given and the vector is empty.
  std::vector<std::string> words(given.begin() + std::min<std::size_t>(given.size(), 1), given.end());
  if (!given.empty()) {
    std::string_view name = given[0];
    for (const auto* command : kCommands) {
      // Words after the name go to the command untouched, so `prune --help` shows that command's
      // help and not the overview.
      if (command->name == name) return vk::tool::run_command(*command, words);
    }
    if (vk::tool::is_help(name)) {
      std::cout << overview();
      return vk::tool::kOk;
    }
    // Accepted alone; with further words it falls through to the usage error, while --help ignores
    // what follows it.
    if (name == "--version" && given.size() == 1) {
      std::cout << "voskelin-release " << vk::config::launcher_version << '\n';
      return vk::tool::kOk;
    }
  }
  // Reached when no command was given or the first word is unknown. The names are joined from the
  // same table, so the list ends in "prune|keys".
  std::string names;
  for (const auto* command : kCommands) {
    if (!names.empty()) names += '|';
    names += command->name;
  }
  std::cerr << vk::tool::kUsageWord << " voskelin-release {" << names << "} ...\n"
            << "Что делает каждая команда: voskelin-release --help.\n";
  return vk::tool::kUsage;
}
