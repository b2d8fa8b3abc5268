// voskelin-release keys rotate: the next step of keys.signed, signed by a key of the set before
// and by every key of the new set.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "base/hex.h"
#include "lib/trust.h"
#include "os/path_text.h"
#include "os/whole_file.h"
#include "tools/release_tool.h"

namespace vk::tool {
namespace {

namespace fs = std::filesystem;

// Undoes the joining that parse() does for an option given several times: `--new a.key --new
// b.key` arrives as "a.key\nb.key" and becomes two paths again.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The secret keys read so far are wiped whatever the way out.
struct Keys {
  // The key of --old is at index 0 and the --new keys follow in the order given; rotate() relies
  // on that position.
  std::vector<ed25519::SecretKey> list;
  ~Keys() {
    for (auto& key : list) key.fill(0);
  }
};

// Reads the keys, takes the folder's lock, finds the newest set in the chain, then builds, signs
// and checks the next step. The file is written at the very end, so a failure before that leaves
// the existing chain as it was.
int rotate(const Args& args) {
  if (args.positional[0] != "rotate") return report("keys: есть только действие rotate");
  Keys secret;
  auto old = read_secret_key(os::to_path(*args.get("old")));
  if (!old) return report(old.error().text());
  secret.list.push_back(*old);
  // Keys wipes its own list, not this local, so the copy in `old` is zeroed as soon as the list
  // has it. From here on the key is read from secret.list[0].
  old->fill(0);
  KeySet next;
  for (const std::string& path : lines_of(*args.get("new"))) {
    auto key = read_secret_key(os::to_path(path));
    if (!key) return report(key.error().text());
    const auto public_key = ed25519::public_of(*key);
    secret.list.push_back(*key);
    key->fill(0);
    // Compared by public key and not by path, so two files holding the same key are caught too.
    // The secret is already in the list by now, which lets this early return wipe it.
    if (std::find(next.keys.begin(), next.keys.end(), public_key) != next.keys.end()) {
      return report(path + " указан в --new дважды");
    }
    next.keys.push_back(public_key);
  }
  if (next.keys.size() > kMaxKeysInSet) return report(fmt::format("В наборе не больше {} ключей", kMaxKeysInSet));
  auto expires = expiry_of(args);
  if (!expires) return report(expires.error().text());

  const fs::path out = os::to_path(*args.get("out"));
  const fs::path folder = out.has_parent_path() ? out.parent_path() : ".";
  // Locked before the chain is read: two rotations at once would otherwise extend the same last
  // step, and the later save would lose the earlier one.
  auto lock = lock_publication(folder);
  if (!lock) return report(lock.error().text());
  std::vector<KeyStep> steps;
  // Without a chain file, the --old key alone stands for set 1, so the first step written carries
  // version 2.
  KeySet before{1, {ed25519::public_of(secret.list[0])}};
  std::error_code ec;
  // A dangling link counts as present here and leads to a read error, not to a new chain started
  // from set 1.
  if (fs::exists(fs::symlink_status(out, ec))) {
    auto body = os::read_file(out, kMaxKeyChain);
    if (!body) return report(body.error().text());
    auto read = read_key_chain(*body);
    if (!read) return report(os::path_text(out) + " не цепочка ключей: " + read.error().text());
    steps = std::move(*read);
    auto last = read_key_document(steps.back().document);
    if (!last) return report(os::path_text(out) + " не цепочка ключей: " + last.error().text());
    // The newest step decides: a chain that ends with set 4 makes the new set number 5.
    before = *last;
  }
  const auto old_public = ed25519::public_of(secret.list[0]);
  // Membership is tested against the newest set, so a key that an earlier step has dropped cannot
  // sign the next one.
  if (std::find(before.keys.begin(), before.keys.end(), old_public) == before.keys.end()) {
    return report(fmt::format("--old (открытый ключ {}) не из набора {} в {}: лаунчеры отказались бы от шага",
                              hex::encode(old_public), before.version, os::path_text(out)));
  }
  next.version = before.version + 1;
  KeyStep step;
  step.document = write_key_document(next, *expires);
  std::vector<ed25519::PublicKey> signed_by;
  for (const auto& key : secret.list) {
    const auto public_key = ed25519::public_of(key);
    // The same key may be both --old and --new, and it signs once. `--old A --new A --new B` gives
    // signatures by A and B and keeps both keys; `--old A --new B` gives the same two signatures,
    // but the new set holds B alone.
    if (std::find(signed_by.begin(), signed_by.end(), public_key) != signed_by.end()) continue;
    signed_by.push_back(public_key);
    step.signatures.emplace_back(public_key, ed25519::sign(key, step.document));
  }
  steps.push_back(std::move(step));
  const std::string chain = write_key_chain(steps);
  // Read back as a launcher that holds the set before would read it.
  auto reached = follow_keys(before, chain, std::chrono::system_clock::now());
  // Success is not enough: the set reached must equal the one just built, in version and keys, or
  // the chain leads launchers somewhere else.
  if (!reached || *reached != next) {
    return report("Лаунчеры отказались бы от этой цепочки ключей" + (reached ? std::string() : ": " + reached.error().text()));
  }
  // The same limit applies when the file is read above, so a longer chain could not be extended by
  // a later run.
  if (chain.size() > kMaxKeyChain) return report(fmt::format("{} стал бы больше {} байт", os::path_text(out), kMaxKeyChain));
  if (auto saved = os::save(out, chain); !saved) return report(saved.error().text());
  std::cout << "набор " << next.version << ":";
  for (const auto& key : next.keys) std::cout << ' ' << hex::encode(key);
  std::cout << '\n';
  return kOk;
}

}  // namespace

// The last `true` on --new allows it to be repeated; parse() then joins the paths with line breaks
// for lines_of() to split. The three file options are required, so rotate() dereferences them
// without a test.
const Command kKeys = {
    .name = "keys",
    .summary = "сменить ключи выпусков: следующий шаг keys.signed",
    .description =
        "keys rotate дописывает в OUT (keys.signed, создаётся, если его нет) следующий набор "
        "ключей: открытые ключи файлов --new, подписанные --old (ключом прежнего набора; для "
        "первого шага — встроенным ключом лаунчера) и каждым ключом --new, так что ни старый, "
        "ни новый ключ в одиночку сменить ключи не может. Ключ старого набора, которого нет "
        "среди --new, отзывается. Лаунчеры проходят шаги от набора, который у них есть, и затем "
        "принимают документы с подписью любого ключа новейшего набора. Выводит номер нового "
        "набора и его открытые ключи. Загрузите OUT рядом с документами раньше любого документа "
        "с подписью нового ключа.",
    .options = {{"old", "FILE", true, "файл секретного ключа из текущего набора"},
                {"new", "FILE", true, "файл секретного ключа из нового набора (по одному на ключ)", true},
                {"out", "FILE", true, "keys.signed в папке публикации"},
                kExpires},
    .operands = {{"rotate", "действие"}},
    .example =
        "voskelin-release keys --old release.key --new release-2.key \\\n"
        "      --out pub/keys.signed rotate",
    .run = rotate,
};

}  // namespace vk::tool
