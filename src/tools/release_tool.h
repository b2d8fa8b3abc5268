// The publisher's tool: its subcommands, their help and their shared argument reading.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/signature.h"

namespace vk::tool {

// One option of a subcommand: "--name VALUE", or a flag when `value` is empty.
struct Option {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // what the value is, as the usage line shows it ("FILE")
  bool required = false;
  std::string_view help;  // one line
};

// One positional argument of a subcommand.
struct Operand {
  std::string_view name;  // as the usage line shows it ("GAME_DIR")
  std::string_view help;  // one line
};

// Command-line words after the subcommand, read against its options.
struct Args {
  std::map<std::string, std::string, std::less<>> options;  // a flag maps to ""
  std::vector<std::string> positional;

  // The option's value; nullopt when it was not given.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return options.contains(name); }
};

// A subcommand: what `voskelin-release NAME --help` prints, and what runs it.
struct Command {
  std::string_view name;
  std::string_view summary;      // one line in the list of subcommands
  std::string_view description;  // what it does, in a few lines
  std::vector<Option> options;
  std::vector<Operand> operands;
  std::string_view example;  // one or more command lines
  // Runs with arguments that satisfy the usage line (required options, operand count).
  int (*run)(const Args& args) = nullptr;
};

// A signed document is the signature of the bytes that follow, then the document.
inline constexpr std::size_t kSignatureSize = std::tuple_size_v<ed25519::Signature>;

// Exit statuses of every subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// The usage line after "voskelin-release ": "publish --key FILE … [--title T] GAME_DIR PUB_DIR".
std::string usage_line(const Command& command);
// The whole help: usage, description, options, operands, example and exit statuses.
std::string help_text(const Command& command);
// Reads `words` against the command: "--help" or "-h" prints its help on stdout (kOk); words
// that do not fit print the usage line on stderr (kUsage); otherwise the command's result.
int run_command(const Command& command, const std::vector<std::string>& words);

// Prints the error's one line on stderr and returns kFailed.
int report(const std::string& line);

// The secret key of a key file written by `keygen`: 128 hexadecimal digits and a newline. The
// file's bytes never appear in an error.
Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path);

extern const Command kKeygen;
extern const Command kCatalog;
extern const Command kSign;
extern const Command kPublish;
extern const Command kValidate;
extern const Command kVerify;
extern const Command kLauncher;

}  // namespace vk::tool
