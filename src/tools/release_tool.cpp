// voskelin-release: turns game builds into signed releases and checks release documents.
#include "tools/release_tool.h"

#include <cstdio>
#include <functional>
#include <iostream>

namespace vk::tool {

std::optional<Args> Args::parse(const std::vector<std::string>& words, const std::vector<std::string>& known) {
  Args args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      args.positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    bool is_known = std::find(known.begin(), known.end(), name) != known.end();
    if (!is_known || i + 1 == words.size() || args.options.contains(name)) return std::nullopt;
    args.options[name] = words[++i];
  }
  return args;
}

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

int report(const std::string& line) {
  std::cerr << line << '\n';
  return kFailed;
}

int usage(const std::string& text) {
  std::cerr << "usage: voskelin-release " << text << '\n';
  return kUsage;
}

}  // namespace vk::tool

int main(int argc, char** argv) {
  using Command = std::function<int(const std::vector<std::string>&)>;
  const std::pair<const char*, Command> commands[] = {
      {"validate", vk::tool::validate_command},
      {"keygen", vk::tool::keygen_command},
      {"sign", vk::tool::sign_command},
      {"verify", vk::tool::verify_command},
      {"catalog", vk::tool::catalog_command},
      {"publish", vk::tool::publish_command},
  };
  std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
  if (argc >= 2) {
    for (const auto& [name, run] : commands) {
      if (argv[1] == std::string_view(name)) return run(words);
    }
  }
  std::string names;
  for (const auto& [name, run] : commands) names += (names.empty() ? "" : "|") + std::string(name);
  return vk::tool::usage("{" + names + "} ...");
}
