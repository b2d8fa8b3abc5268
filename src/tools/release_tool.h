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
#include "os/lock.h"

namespace vk::tool {

// One option of a subcommand: "--name VALUE", or a flag when `value` is empty.
struct Option {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // what the value is, as the usage line shows it ("FILE")
  bool required = false;
  std::string_view help;  // one line
  bool many = false;      // may be given more than once: its values, in order, one per line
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

// `error`'s whole text as the message, with `hint` (what to do instead) as its cause.
Error with_hint(const Error& error, const std::string& hint);

// "Не тот канал или платформа", naming the accepted channels or platforms as the cause, for a
// channel or platform that no launcher asks for.
Result<void> check_target(std::string_view platform, std::string_view channel);
// The error of `number` for a text that is no version, with the accepted form as the cause.
Result<void> check_version(const std::string& version);

// Refuses a release document of `size` bytes that, once signed, is larger than a launcher reads.
Result<void> check_document_size(std::size_t size);

// The publication folder's lock (created with the folder when missing), held by every subcommand
// that writes there; it fails at once with "Папка FOLDER занята: …" while another holds it. Once it is
// taken, temporary files that a cut-off run left in FOLDER and FOLDER/objects are removed.
Result<os::LockFile> lock_publication(const std::filesystem::path& folder);

// Refuses, unless `new_key`, to write into `folder` with `key` while a signed file there (a
// release document or the launcher's manifest, "*.signed") is signed with another: launchers
// that accept the one would refuse the next. Each signed file counts, whatever it is for, but
// `except` (the one about to be replaced, checked on its own).
Result<void> check_folder_key(const std::filesystem::path& folder, const ed25519::PublicKey& key, bool new_key,
                              const std::filesystem::path& except = {});

// What may be replaced in a publication folder.
struct Replacing {
  bool allow_older = false;  // a version lower than the one published
  bool new_key = false;      // a document signed with another key
};
// Refuses to replace the signed document at `signed_path` (nothing there is fine) with one of
// `version` signed with `key`: when it or another signed file of its folder does not verify with
// `key` (check_folder_key), or when `version` is lower than its version. A document that cannot
// be read is refused unless both are allowed.
Result<void> check_replaceable(const std::filesystem::path& signed_path, const ed25519::PublicKey& key,
                               const std::string& version, const Replacing& replacing);

// `document` signed with `key`, after reading it back as every launcher will: no larger than a
// launcher reads, the signature with the key's public half, the release for the platform and
// channel. "Лаунчеры отказались бы от этого документа: …" otherwise.
Result<std::string> signed_for_launchers(const ed25519::SecretKey& key, const std::string& document,
                                         std::string_view platform, std::string_view channel);

// Where publish and sign keep a copy of each signed document they write, so that prune knows
// what the earlier releases name: FOLDER/history/CHANNEL-PLATFORM/VERSION.signed.
std::filesystem::path history_path(const std::filesystem::path& folder, std::string_view channel,
                                   std::string_view platform, std::string_view version);

// Saves `body` at `path` (a history_path), creating its folders.
Result<void> keep_in_history(const std::filesystem::path& path, std::string_view body);

// The "expires" a document is signed with for --expires VALUE: a number of days from now, or a
// UTC time (2027-02-01T00:00:00Z) still to come; empty without the option.
Result<std::string> expiry_of(const Args& args);
// The option itself, as publish, sign and keys take it.
inline constexpr Option kExpires = {"expires", "DAYS|DATE", false,
                                    "подпись действует DAYS дней от текущего момента или до DATE (2027-02-01T00:00:00Z)"};

extern const Command kKeygen;
extern const Command kKey;
extern const Command kCatalog;
extern const Command kSign;
extern const Command kPublish;
extern const Command kValidate;
extern const Command kVerify;
extern const Command kLauncher;
extern const Command kPrune;
extern const Command kResign;
extern const Command kKeys;

}  // namespace vk::tool
