// The publisher's tool: subcommands and their shared argument reading.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signature.h"

namespace vk::tool {

// Command-line words after the subcommand: "--name value" options and positional arguments.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  // Reads `words`; nullopt when an option lacks its value, is not one of `known`, or repeats.
  static std::optional<Args> parse(const std::vector<std::string>& words,
                                   const std::vector<std::string>& known);
  // The option's value; nullopt when it was not given.
  std::optional<std::string> get(const std::string& name) const;
};

// Exit statuses of every subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Prints the error's one line on stderr and returns kFailed.
int report(const std::string& line);
// Prints "usage: voskelin-release USAGE" on stderr and returns kUsage.
int usage(const std::string& text);

// The secret key of a key file written by `keygen`: 128 hexadecimal digits and a newline. The
// file's bytes never appear in an error.
Result<ed25519::SecretKey> read_secret_key(const std::filesystem::path& path);

int validate_command(const std::vector<std::string>& words);
int keygen_command(const std::vector<std::string>& words);
int sign_command(const std::vector<std::string>& words);
int verify_command(const std::vector<std::string>& words);
int catalog_command(const std::vector<std::string>& words);
int publish_command(const std::vector<std::string>& words);

}  // namespace vk::tool
