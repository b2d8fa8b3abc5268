// "apply" in a real process: progress lines and Ctrl-C, installs killed at random moments round
// after round, and a release served by nginx.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "lib/feed.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "os/whole_file.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/support/publisher.h"
#include "tests/support/release_server.h"
#include "tests/support/signing.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Files;
using test::kGame;
using test::noise;

constexpr std::size_t MiB = 1 << 20;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Files game(std::uint64_t seed, std::size_t big) {
  Files files{{kGame, noise(seed, 3 * MiB)}, {"data/world.pak", noise(seed + 1, big)}, {"data/empty", ""}};
  for (int i = 0; i < 20; ++i) files["data/small/" + std::to_string(i)] = noise(seed + 10 + i, 3000 + i);
  return files;
}

// Runs the test ctl over `data` against the release server at `base`.
class Ctl {
 public:
  Ctl(const test::TempDir& dir, std::string base, std::string key)
      : dir_(dir), base_(std::move(base)), key_(std::move(key)) {}

  std::unique_ptr<test::Background> start(const std::string& op = "apply", const std::string& channel = "stable") {
    test::Launch launch;
    launch.argv = {VK_TEST_CTL, (dir_ / "data").string(), base_, key_};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.insert(launch.argv.end(), {op, channel});
    launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}, {"VOSKELIN_TEST_AVAILABLE", available}};
    return std::make_unique<test::Background>(launch, out(), err());
  }
  int run(const std::string& op = "apply", const std::string& channel = "stable") {
    return start(op, channel)->wait();
  }
  fs::path out() const { return dir_ / "ctl.out"; }
  fs::path err() const { return dir_ / "ctl.err"; }
  fs::path channel(const std::string& name = "stable") const { return dir_ / "data" / "games" / name; }

  // The free space the ctl sees on every file system, in bytes; the real one when unset.
  std::optional<std::string> available;
  // Given before the operation ("--limit", "2").
  std::vector<std::string> options;

 private:
  const test::TempDir& dir_;
  std::string base_;
  std::string key_;
};

// The state names a complete build (or nothing): the folder of `current`, and of `previous`
// when present, passes the check against its stored release document.
void expect_consistent(const fs::path& channel, const std::string& when) {
  auto state = State::load(channel);
  ASSERT_TRUE(state.has_value()) << when << ": " << state.error().text();
  for (const auto& name : {state->current, state->previous}) {
    if (!name) continue;
    auto text = os::read_file(channel / (*name + ".json"));
    ASSERT_TRUE(text.has_value()) << when << ": no document for " << *name;
    auto release = Release::read(*text);
    ASSERT_TRUE(release.has_value()) << when;
    auto checked = verify(channel / *name, *release);
    EXPECT_TRUE(checked.has_value()) << when << ": " << *name << ": " << checked.error().text();
  }
}

const Asset& asset_of(const Release& release, const std::string& path) {
  for (const Asset& asset : release.files) {
    if (asset.path == path) return asset;
  }
  throw std::runtime_error("no asset " + path);
}

// Waits until the install has staged at least `bytes` of the file `path` of `version`; false
// when that does not happen within a generous bound.
bool staged(const Ctl& ctl, const std::string& version, const std::string& path, std::uint64_t bytes) {
  const fs::path file = ctl.channel() / ("." + version + ".partial") / path;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    if (auto size = fs::file_size(file, ec); !ec && size >= bytes) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Ctrl-C to an apply of `release` (game(1, 8 * MiB) as "1.0.0") once world.pak is staged
// half-way and the rest of it stalls; the apply's exit status.
int pause_halfway(test::Publisher& pub, const Release& release, Ctl& ctl) {
  const Asset& world = asset_of(release, "data/world.pak");
  pub.server().fault({.kind = test::Fault::stall, .at = 4 * MiB, .path_contains = world.objects[0].hash.str()});
  auto child = ctl.start();
  EXPECT_TRUE(staged(ctl, "1.0.0", world.path, 2 * MiB)) << test::read_file(ctl.err());
  child->signal(SIGINT);
  return child->wait();
}

TEST(ApplyProcess, PrintsProgressLinesAndCtrlCPauses) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release release = pub.publish("1.0.0", game(1, 8 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  // world.pak stalls half-way until Ctrl-C has arrived; the install stops at once.
  EXPECT_EQ(pause_halfway(pub, release, ctl), 3);
  auto lines = lines_of(ctl.err());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "На паузе. Загрузка продолжится с сохранённого блока.");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto line = json::parse(lines[i]);
    ASSERT_TRUE(line.has_value()) << lines[i];
    EXPECT_EQ((*line)["event"], "progress");
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*line)["payload"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "done", "total", "downloaded", "reused"}));
  }
  EXPECT_EQ(test::read_file(ctl.out()), "");

  pub.server().clear_fault();
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto reply = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["installed"], true);
  // What was staged before the pause is kept: the small files and the first object of world.pak.
  EXPECT_LT((*reply)["downloaded"].get<std::uint64_t>(), 10 * MiB);
  expect_consistent(ctl.channel(), "after resuming");
}

// Ctrl-C while an object arrives at two bytes a second ends the request in flight: the apply
// ends with the pause at once instead of at the object's next chunk, and the next apply goes
// on from what was verified before it.
TEST(ApplyProcess, CtrlCEndsADownloadThatArrivesSlowly) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Files files = game(1, 8 * MiB);
  Release release = pub.publish("1.0.0", files);
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  // The executable crawls once everything else has come.
  pub.server().fault({.kind = test::Fault::throttle, .at = 2, .stall_for = 1000ms,
                      .path_contains = asset_of(release, kGame).objects[0].hash.str()});
  {
    auto child = ctl.start();
    for (const Asset& asset : release.files) {
      if (asset.path != kGame) {
        ASSERT_TRUE(staged(ctl, "1.0.0", asset.path, asset.size)) << test::read_file(ctl.err());
      }
    }
    child->signal(SIGINT);
    // Without the stop the child would wait for a whole chunk: about a week at this rate.
    auto status = child->wait(60);
    ASSERT_TRUE(status.has_value()) << "apply still runs after Ctrl-C";
    EXPECT_EQ(*status, 3);
  }
  auto lines = lines_of(ctl.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "На паузе. Загрузка продолжится с сохранённого блока.");

  pub.server().clear_fault();
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto reply = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["downloaded"], files[kGame].size()) << "what came before the pause stays";
  expect_consistent(ctl.channel(), "after resuming");
}

// --limit holds for every download of the install: a release of 5 MiB at 2 МБ/с takes no less
// than its bytes at that rate, less the two tenths of a second that are never held back (the
// credit of an idle start and the last read).
TEST(ApplyProcess, LimitHoldsForTheWholeInstall) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 2 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  ctl.options = {"--limit", "2"};
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  auto reply = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(reply.has_value());
  auto downloaded = static_cast<double>((*reply)["downloaded"].get<std::uint64_t>());
  EXPECT_GT(downloaded, 5.0 * MiB);
  EXPECT_GE(took.count(), downloaded / 2e6 - 0.2);
  expect_consistent(ctl.channel(), "installed under a limit");
}

// --limit holds from second to second as the server sees it: after the first second, no
// one-second window of the bytes it sent carries more than 1.25 times the limit. The system
// buffers of a connection take what they hold at once; those of the client stay small under a
// limit, the server's are those of a link of common segments.
TEST(ApplyProcess, LimitHoldsInEveryOneSecondWindowAtTheServer) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 12 * MiB));
  test::ReleaseServer server(pub.server().folder(), "/updates", std::nullopt, 64 * 1024);
  Ctl ctl(dir, server.base(), pub.key().public_hex());
  ctl.options = {"--limit", "3"};
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  const auto sends = server.sends();
  ASSERT_FALSE(sends.empty());
  const auto first = sends.front().at;
  std::uint64_t total = 0, most = 0;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    total += sends[i].bytes;
    if (sends[i].at - first < 1s) continue;
    std::uint64_t window = 0;
    for (std::size_t j = i; j < sends.size() && sends[j].at - sends[i].at < 1s; ++j) window += sends[j].bytes;
    most = std::max(most, window);
  }
  std::string seconds;
  for (std::size_t i = 0, second = 1; i < sends.size(); ++second) {
    std::uint64_t bytes = 0;
    for (; i < sends.size() && sends[i].at - first < second * 1s; ++i) bytes += sends[i].bytes;
    seconds += fmt::format(" {:.2f}", static_cast<double>(bytes) / 1e6);
  }
  EXPECT_GT(total, 15 * MiB);
  EXPECT_LE(static_cast<double>(most), 1.25 * 3e6) << "MB sent in each second from the first byte:" << seconds;
}

// "uninstall" and "size" from another process: refused while an install holds the channel,
// then the install's bytes, then a channel as before the first install, which installs anew.
TEST(ApplyProcess, UninstallAfterTheInstallLeavesTheChannelAsNew) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Files files = game(1, 2 * MiB);
  pub.publish("1.0.0", files);
  Ctl installing(dir, pub.server().base(), pub.key().public_hex());
  pub.server().fault({.kind = test::Fault::stall, .path_contains = "/objects/"});
  auto child = installing.start();
  // An object asked for: the install holds the channel's lock.
  auto objects_asked = [&] {
    for (const auto& seen : pub.server().log()) {
      if (seen.path.find("/objects/") != std::string::npos) return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !objects_asked() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  auto ctl = [&](const std::string& op) {
    return test::run({VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(), op});
  };
  for (const char* op : {"uninstall", "size"}) {
    auto refused = ctl(op);
    EXPECT_EQ(refused.status, 1) << op;
    EXPECT_TRUE(refused.err.starts_with("Лаунчер уже занят: ")) << op << ": " << refused.err;
  }
  pub.server().clear_fault();
  ASSERT_EQ(child->wait(), 0) << test::read_file(installing.err());

  std::uint64_t total = 0;
  for (const auto& [path, content] : files) total += content.size();
  auto size = ctl("size");
  ASSERT_EQ(size.status, 0) << size.err;
  auto bytes = json::parse(size.out);
  ASSERT_TRUE(bytes.has_value()) << size.out;
  EXPECT_GT(bytes->get<std::uint64_t>(), total) << "the build, its document and the state file";
  EXPECT_LT(bytes->get<std::uint64_t>(), total + 64 * 1024);

  auto removed = ctl("uninstall");
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto reply = json::parse(removed.out);
  ASSERT_TRUE(reply.has_value()) << removed.out;
  EXPECT_EQ((*reply)["installed"], false);
  EXPECT_EQ((*reply)["managed"], false);
  EXPECT_EQ(test::entries(installing.channel()), std::vector<std::string>{"update.lock"});

  pub.server().reset();
  ASSERT_EQ(installing.run(), 0) << test::read_file(installing.err());
  auto again = json::parse(test::read_file(installing.out()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["downloaded"].get<std::uint64_t>(), total) << "nothing of the old install is left to reuse";
  expect_consistent(installing.channel(), "installed anew");
}

// On a terminal the progress is one line redrawn in place; the reply still goes to stdout.
TEST(ApplyProcess, ShowsAProgressBarOnATerminal) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 8 * MiB));
  test::Launch launch;
  launch.argv = {VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(), "apply"};
  launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  launch.terminal_stderr = true;
  auto done = test::run(launch);
  ASSERT_EQ(done.status, 0) << done.err;
  auto reply = json::parse(done.out);
  ASSERT_TRUE(reply.has_value()) << done.out;
  EXPECT_EQ((*reply)["version"], "1.0.0");

  EXPECT_EQ(done.err.find("{\"event\""), std::string::npos) << done.err;
  ASSERT_TRUE(done.err.starts_with("\r")) << done.err;
  ASSERT_TRUE(done.err.ends_with("\n")) << done.err;
  EXPECT_EQ(done.err.find('\n'), done.err.size() - 1) << "one line: " << done.err;
  std::string last = done.err.substr(done.err.rfind('\r') + 1);
  // The final check shows its own bytes, and no speed: it moves none.
  EXPECT_EQ(last.substr(0, last.find_last_not_of(" \n") + 1),
            "Проверяем установку [########################] 100%  11.6 / 11.6 МБ");
  EXPECT_NE(done.err.find("Загружаем ["), std::string::npos) << done.err;

  // A check that finds everything sound says so to the person at the terminal.
  launch.argv.back() = "verify";
  auto verified = test::run(launch);
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "Файлы в порядке\n");
  EXPECT_EQ(json::parse(verified.out).value()["version"], "1.0.0");
}

// What a terminal of `width` columns shows after `text` (carriage returns, line feeds and
// printable characters; a character past the last column wraps to the next line), and how many
// times a line wrapped.
struct Screen {
  std::vector<std::string> lines;
  int wraps = 0;
};
Screen screen_of(std::string_view text, std::size_t width) {
  std::vector<std::vector<std::string>> cells(1);
  std::size_t row = 0, column = 0;
  bool at_edge = false;
  Screen screen;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) ++length;
    std::string glyph(text.substr(at, length));
    at += length;
    if (glyph == "\r") {
      column = 0;
      at_edge = false;
    } else if (glyph == "\n") {
      cells.resize(std::max(cells.size(), ++row + 1));
      at_edge = false;
    } else if (static_cast<unsigned char>(glyph[0]) >= 0x20) {
      if (at_edge) {
        cells.resize(std::max(cells.size(), ++row + 1));
        column = 0;
        at_edge = false;
        ++screen.wraps;
      }
      cells[row].resize(std::max(cells[row].size(), column + 1), " ");
      cells[row][column] = glyph;
      if (column + 1 == width) {
        at_edge = true;
      } else {
        ++column;
      }
    }
  }
  for (const auto& line : cells) {
    std::string joined;
    for (const auto& glyph : line) joined += glyph;
    screen.lines.push_back(joined.substr(0, joined.find_last_not_of(' ') + 1));
  }
  return screen;
}

// On a real terminal of 80 columns in its usual (cooked) mode, Ctrl-C typed on it while the bar
// runs: the terminal's own interrupt character, which it echoes as "^C". Nothing wraps, and the
// pause's message takes the place of the bar and of the echo.
TEST(ApplyProcess, CtrlCOnATerminalClearsTheBarForThePauseMessage) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release release = pub.publish("1.0.0", game(1, 8 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  const Asset& world = asset_of(release, "data/world.pak");
  pub.server().fault({.kind = test::Fault::stall, .at = 4 * MiB, .path_contains = world.objects[0].hash.str()});

  std::vector<std::string> words = {VK_TEST_CTL, (dir / "data").string(), pub.server().base(),
                                    pub.key().public_hex(), "apply"};
  std::vector<std::string> env = test::environment_with({{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}});
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  for (auto& entry : env) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string shown;
  // Reads what the terminal shows until `ready` holds (asked after each read, and at least
  // every 20 ms) or the program has closed the terminal; false then.
  auto read_until = [&](const std::function<bool()>& ready) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (ready()) return true;
      pollfd wanted{terminal, POLLIN, 0};
      if (::poll(&wanted, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  };
  // The bar is drawn, and world.pak is staged half-way before it stalls.
  const fs::path half = ctl.channel() / ".1.0.0.partial" / world.path;
  EXPECT_TRUE(read_until([&] {
    std::error_code ec;
    return shown.find(" МБ/с  осталось ") != std::string::npos && fs::file_size(half, ec) >= 2 * MiB && !ec;
  })) << shown;
  const char interrupt = 3;  // the terminal's Ctrl-C
  ASSERT_EQ(::write(terminal, &interrupt, 1), 1);
  EXPECT_FALSE(read_until([] { return false; }));
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << shown;

  EXPECT_NE(shown.find("^C"), std::string::npos) << "the terminal echoed the interrupt: " << shown;
  Screen screen = screen_of(shown, 80);
  EXPECT_EQ(screen.wraps, 0) << shown;
  while (!screen.lines.empty() && screen.lines.back().empty()) screen.lines.pop_back();
  EXPECT_EQ(screen.lines, std::vector<std::string>{"На паузе. Загрузка продолжится с сохранённого блока."}) << shown;
}

// Each redraw of the bar on stderr, as the terminal shows it: the text between two carriage
// returns or line ends.
std::vector<std::string> redraws(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = std::min(err.find_first_of("\r\n", at), err.size());
    if (end > at) out.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Resumed on a terminal of 80 columns over a slow link: the bar never wraps, speaks Russian
// only, and its speed is this run's, never more than the link gives, however much the paused
// run had staged.
TEST(ApplyProcess, ResumesWithThisRunsFiguresOnAnEightyColumnTerminal) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release release = pub.publish("1.0.0", game(1, 8 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  ASSERT_EQ(pause_halfway(pub, release, ctl), 3) << test::read_file(ctl.err());
  // Each response sends 8 KiB every 2 ms at most: MB/s, as the bar shows.
  constexpr double kResponse = 8192 / 0.002 / 1e6;
  pub.server().clear_fault();
  pub.server().reset();
  pub.server().fault({.kind = test::Fault::throttle, .at = 8192, .stall_for = 2ms, .path_contains = "/objects/"});
  test::Launch launch;
  launch.argv = {VK_TEST_CTL, (dir / "data").string(), pub.server().base(), pub.key().public_hex(), "apply"};
  launch.env = {{"VOSKELIN_LAUNCHER_CHILD", std::nullopt}};
  launch.terminal_stderr = true;
  auto done = test::run(launch);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err.find('\n'), done.err.size() - 1) << "one line: " << done.err;

  // The link: as many throttled responses as the resume asked for objects, at most.
  std::size_t objects = 0;
  for (const auto& seen : pub.server().log()) objects += seen.path.find("/objects/") != std::string::npos ? 1 : 0;
  const double link = kResponse * static_cast<double>(objects);
  ASSERT_GT(objects, 0u);
  const std::regex speed(" ([0-9]+\\.[0-9]) МБ/с  осталось +([0-9]+):([0-9]{2})$");
  int with_speed = 0;
  for (const std::string& line : redraws(done.err)) {
    EXPECT_LE(columns(line), 79u) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("[A-Za-z]"))) << line;
    std::smatch found;
    if (!std::regex_search(line, found, speed)) continue;
    ++with_speed;
    EXPECT_LE(std::stod(found[1]), link + 0.05) << objects << " object requests: " << line;
  }
  EXPECT_GT(with_speed, 0) << done.err;
  auto reply = json::parse(done.out);
  ASSERT_TRUE(reply.has_value()) << done.out;
  EXPECT_EQ((*reply)["version"], "1.0.0");
  EXPECT_LT((*reply)["downloaded"].get<std::uint64_t>(), 10 * MiB);
}

// A disk too small for the release fails "apply" at once: only the signed document was fetched,
// nothing staged; with room enough the same apply installs.
TEST(ApplyProcess, TooLittleFreeSpaceStopsBeforeTheFirstDownload) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 8 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  ctl.available = std::to_string(MiB + MiB / 2);
  EXPECT_EQ(ctl.run(), 1);
  auto lines = lines_of(ctl.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Недостаточно места на диске: нужно 11.2 МиБ, свободно 1.5 МиБ");
  EXPECT_EQ(pub.server().requests(), 2u) << "the key chain and the document, no object";
  EXPECT_EQ(test::entries(ctl.channel()), std::vector<std::string>{"update.lock"});

  ctl.available.reset();
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  expect_consistent(ctl.channel(), "with room enough");
}

// The same on a real file system of 2 MiB, where one can be mounted (as root with the right to
// mount; skipped elsewhere).
TEST(ApplyProcess, TooLittleFreeSpaceOnASmallFileSystem) {
  test::TempDir dir;
  fs::create_directories(dir / "data");
  if (::mount("voskelin-test", (dir / "data").c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { EXPECT_EQ(::umount(path.c_str()), 0) << std::strerror(errno); }
  } unmount{dir / "data"};
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 8 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  EXPECT_EQ(ctl.run(), 1);
  auto lines = lines_of(ctl.err());
  ASSERT_FALSE(lines.empty());
  std::smatch found;
  ASSERT_TRUE(std::regex_match(lines.back(), found, std::regex("Недостаточно места на диске: нужно 11.2 МиБ, "
                                                               "свободно ([0-9]+\\.[0-9]) МиБ")))
      << lines.back();
  EXPECT_LE(std::stod(found[1]), 2.0);
  EXPECT_GT(std::stod(found[1]), 1.5);
  EXPECT_EQ(test::entries(ctl.channel()), std::vector<std::string>{"update.lock"});
}

// Every installed build lends chunks: "beta" next to an installed "stable" downloads only what
// stable's current build lacks, and the next stable update only what none of its current, its
// previous and beta's current build holds.
TEST(ApplyProcess, ChunksComeFromEveryInstalledBuild) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  auto downloaded = [&](const std::string& channel) -> std::uint64_t {
    EXPECT_EQ(ctl.run("apply", channel), 0) << test::read_file(ctl.err());
    auto reply = json::parse(test::read_file(ctl.out()));
    EXPECT_TRUE(reply.has_value());
    return reply ? (*reply)["downloaded"].get<std::uint64_t>() : 0;
  };
  // world.pak of each build: 1.1.0 replaces a region of 1.0.0; beta inserts new bytes into
  // 1.1.0; 1.3.0 has 1.0.0's region back, beta's insertion and a fresh insertion of its own.
  Files a = game(1, 12 * MiB);
  Files b = a;
  b["data/world.pak"].replace(5 * MiB, 600'000, noise(50, 600'000));
  Files c = b;
  c["data/world.pak"].insert(9 * MiB, noise(60, 400'000));
  Files d = a;
  d["data/world.pak"].insert(9 * MiB, noise(60, 400'000));
  d["data/world.pak"].insert(2 * MiB, noise(70, 300'000));

  Release v1 = pub.publish("1.0.0", a);
  downloaded("stable");
  Release v2 = pub.publish("1.1.0", b);
  EXPECT_EQ(downloaded("stable"), test::missing(v2, {&v1}).bytes);

  Release beta = pub.publish("1.2.0", c, "beta");
  const std::uint64_t lent = downloaded("beta");
  EXPECT_EQ(lent, test::missing(beta, {&v2}).bytes);
  EXPECT_LT(lent, 2 * MiB);
  expect_consistent(ctl.channel("beta"), "beta");

  Release v4 = pub.publish("1.3.0", d);
  const std::uint64_t update = downloaded("stable");
  EXPECT_EQ(update, test::missing(v4, {&v2, &v1, &beta}).bytes);
  EXPECT_LT(update, test::missing(v4, {&v2}).bytes);
  EXPECT_LT(update, test::missing(v4, {&v2, &v1}).bytes);
  expect_consistent(ctl.channel(), "stable");
}

// "verify" checks the files side by side, largest first, yet names the asset that a check in
// the release's order would stop at: here always a small one listed before the large ones.
TEST(ApplyProcess, VerifyNamesTheFirstFailingAssetInReleaseOrder) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 24 * MiB));
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  const fs::path build = ctl.channel() / "1.0.0";
  const fs::path intact = dir / "intact";
  fs::copy(build, intact, fs::copy_options::recursive);

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> damage;  // path, new content (nullptr: removed)
    const char* error;  // BUILD stands for the installed build's folder
    std::vector<std::string> named;  // every damaged file, in the release's order
  } cases[] = {
      {"intact", {}, nullptr, {}},
      {"large file damaged", {{"data/world.pak", "x"}}, "Повреждён файл data/world.pak", {"data/world.pak"}},
      {"small file missing before a damaged large one",
       {{"data/world.pak", "x"}, {kGame, "y"}, {"data/small/3", nullptr}},
       "Нет файла data/small/3: open BUILD/data/small/3: No such file or directory",
       {"data/small/3", "data/world.pak", kGame}},
      {"two small files damaged after a missing one",
       {{"data/small/9", "z"}, {"data/small/12", nullptr}, {"data/small/17", "z"}, {"data/world.pak", "x"}},
       "Нет файла data/small/12: open BUILD/data/small/12: No such file or directory",
       {"data/small/12", "data/small/17", "data/small/9", "data/world.pak"}},
      {"three files damaged", {{"data/small/5", "a"}, {"data/small/2", "b"}, {"data/empty", "c"}},
       "Повреждён файл data/empty", {"data/empty", "data/small/2", "data/small/5"}},
      {"empty file grown", {{kGame, "y"}, {"data/empty", "1"}}, "Повреждён файл data/empty", {"data/empty", kGame}},
  };
  for (const Case& c : cases) {
    fs::remove_all(build);
    fs::copy(intact, build, fs::copy_options::recursive);
    for (const auto& [path, content] : c.damage) {
      if (content == nullptr) {
        fs::remove(build / path);
      } else {
        test::write_file(build / path, content);
      }
    }
    int status = ctl.run("verify");
    if (c.error == nullptr) {
      EXPECT_EQ(status, 0) << c.name << ": " << test::read_file(ctl.err());
      auto reply = json::parse(test::read_file(ctl.out()));
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ((*reply)["version"], "1.0.0") << c.name;
    } else {
      EXPECT_EQ(status, 1) << c.name;
      EXPECT_EQ(test::read_file(ctl.err()), test::with_path(c.error, "BUILD", build) + "\n") << c.name;
      json::Value damaged = json::Value::array();
      for (const std::string& path : c.named) damaged.push_back(path);
      json::Value reply = json::Value::object();
      reply["damaged"] = std::move(damaged);
      EXPECT_EQ(test::read_file(ctl.out()), json::write(reply) + "\n") << c.name;
    }
  }
}

// The last `done` that a run printed in its progress lines (0 when none): what it had in place.
std::uint64_t last_done(const fs::path& err) {
  std::uint64_t done = 0;
  for (const auto& text : lines_of(err)) {
    auto line = json::parse(text);
    if (line && line->is_object() && line->contains("payload")) done = (*line)["payload"]["done"].get<std::uint64_t>();
  }
  return done;
}

// The downloads run ahead of the staging through a slow or stalling link, and the install is
// paused or killed at random moments, round after round: the state is never broken, a pause ends
// the run at once, and each round downloads only what was not in place when the last one ended
// (what was fetched ahead and not yet written is fetched again, nothing else).
TEST(ApplyProcess, DownloadAheadPausedOrKilledAtRandomOnSlowAndStallingLinks) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Files files = game(1, 24 * MiB);
  files["data/second.pak"] = noise(50, 12 * MiB);
  pub.publish("1.0.0", files);
  const std::uint64_t signed_size = fs::file_size(pub.publication() / "stable-linux.signed");
  std::uint64_t total = 0;
  for (const auto& [path, content] : files) total += content.size();
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  std::mt19937 random(std::random_device{}());
  auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  std::uint64_t in_place = 0;
  double longest = 100;  // ms
  bool finished = false;
  int stopped = 0;
  for (int round = 0; round < 40 && !(finished && stopped >= 3); ++round) {
    const std::string when = "round " + std::to_string(round);
    if (finished) {
      // An install that ended before it was stopped three times (its faults let it through
      // before the signal) starts over from nothing.
      fs::remove_all(dir / "data");
      in_place = 0;
      finished = false;
    }
    if (uniform(0, 1) == 0) {
      pub.server().fault({.kind = test::Fault::throttle, .at = uniform(4096, 64 * 1024),
                          .stall_for = std::chrono::milliseconds(1), .path_contains = "/objects/"});
    } else {
      pub.server().fault({.kind = test::Fault::stall, .at = uniform(0, 2 * MiB),
                          .stall_for = std::chrono::milliseconds(uniform(20, 400)), .path_contains = "/objects/",
                          .after = uniform(0, 30), .times = uniform(1, 4)});
    }
    pub.server().reset();
    const bool pause = uniform(0, 1) == 0;
    auto child = ctl.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, static_cast<std::uint64_t>(longest))));
    finished = child->poll().has_value();
    child->signal(pause ? SIGINT : SIGKILL);
    auto status = child->wait(60);
    ASSERT_TRUE(status.has_value()) << when << ": still running after " << (pause ? "Ctrl-C" : "SIGKILL");
    if (!finished && pause && *status == 1) {
      auto lines = lines_of(ctl.err());
      ASSERT_FALSE(lines.empty()) << when;
      EXPECT_EQ(lines.back(), "На паузе. Загрузка продолжится с сохранённого блока.") << when;
    }
    stopped += finished || *status == 0 ? 0 : 1;
    finished = finished || *status == 0;
    expect_consistent(ctl.channel(), when);
    EXPECT_LE(pub.server().bytes_sent(), total - in_place + signed_size)
        << when << ": only what was not in place is downloaded";
    // A build renamed but not yet committed is staged again from nothing (see docs/install.md).
    in_place = fs::exists(ctl.channel() / ".1.0.0.partial") ? std::max(in_place, last_done(ctl.err())) : 0;
    longest *= 1.2;
  }
  EXPECT_GE(stopped, 3);
  pub.server().clear_fault();
  pub.server().reset();
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  EXPECT_LE(pub.server().bytes_sent(), total - in_place + signed_size);
  expect_consistent(ctl.channel(), "at the end");
  auto state = State::load(ctl.channel());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->current && state->current->starts_with("1.0.0")) << state->current.value_or("none");
}

// SIGKILL at random moments of a first install and then of an update, many rounds in a row.
TEST(ApplyProcess, KilledAtRandomMomentsNeverBreaksTheState) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Ctl ctl(dir, pub.server().base(), pub.key().public_hex());
  std::mt19937 random(std::random_device{}());
  int killed = 0;
  for (int version = 0; version < 2; ++version) {
    Files files = game(1, 24 * MiB);
    if (version == 1) {
      files["data/world.pak"].insert(10 * MiB, noise(99, 70'000));
      files["data/world.pak"].replace(20 * MiB, 3000, noise(98, 3000));
      files["data/small/3"] = "changed";
    }
    std::string name = version == 0 ? "1.0.0" : "1.1.0";
    pub.publish(name, files);
    // Waits grow until a round finishes before its kill; then one more apply must finish.
    double longest = 5;
    for (int round = 0; round < 60; ++round) {
      auto child = ctl.start();
      auto wait = std::uniform_real_distribution<double>(0, longest)(random);
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(wait * 1000)));
      bool finished = child->poll().has_value();
      child->signal(SIGKILL);
      int status = child->wait();
      if (!finished && status == 128 + SIGKILL) ++killed;
      expect_consistent(ctl.channel(), name + " round " + std::to_string(round));
      if (finished) break;
      longest *= 1.15;
    }
    ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
    expect_consistent(ctl.channel(), name + " at the end");
    // A kill in the middle of a save leaves its temporary file; the lock of the last apply
    // removed whatever was left.
    for (const auto& entry : test::entries(ctl.channel())) EXPECT_FALSE(entry.starts_with(".tmp")) << entry;
    auto state = State::load(ctl.channel());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->newest, name);
  }
  EXPECT_GE(killed, 10);
}

TEST(ApplyProcess, InstallsAndUpdatesFromNginx) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release v1 = pub.publish("1.0.0", game(1, 12 * MiB));
  test::Nginx nginx(dir / "nginx", pub.publication());
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  Ctl ctl(dir, nginx.base(), pub.key().public_hex());

  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto first = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["version"], "1.0.0");
  std::uint64_t total = 0;
  for (const auto& asset : v1.files) total += asset.size;
  EXPECT_EQ((*first)["downloaded"], total);

  Files files = game(1, 12 * MiB);
  files["data/world.pak"].insert(5 * MiB, noise(50, 123'456));
  Release v2 = pub.publish("1.1.0", files);
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto second = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["version"], "1.1.0");
  EXPECT_EQ((*second)["downloaded"], test::missing(v2, {&v1}).bytes);
  expect_consistent(ctl.channel(), "after the update");
}

// nginx as a CDN that limits and ignores ranges: two requests at once per client (the others
// refused with 503, without Retry-After; the rate per connection is limited, so that requests
// overlap and nearly always some are refused) and every range answered with the whole object. One
// apply installs, one updates; the bytes of whole objects that the update did not need are
// counted apart.
TEST(ApplyProcess, InstallsAndUpdatesFromNginxThatAllowsTwoRequestsAndNoRanges) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release v1 = pub.publish("1.0.0", game(1, 12 * MiB));
  test::Nginx nginx(dir / "nginx", pub.publication(),
                    "  limit_conn_zone $binary_remote_addr zone=all:1m;\n  limit_conn all 2;\n  limit_rate 8m;\n  max_ranges 0;\n");
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  Ctl ctl(dir, nginx.base(), pub.key().public_hex());

  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto first = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(first.has_value());
  std::uint64_t total = 0;
  for (const auto& asset : v1.files) total += asset.size;
  EXPECT_EQ((*first)["downloaded"], total);
  EXPECT_FALSE(first->contains("wasted")) << "whole objects only";

  Files files = game(1, 12 * MiB);
  files["data/world.pak"].insert(5 * MiB, noise(50, 123'456));
  Release v2 = pub.publish("1.1.0", files);
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto second = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["version"], "1.1.0");
  EXPECT_EQ((*second)["downloaded"], test::missing(v2, {&v1}).bytes);
  EXPECT_GT((*second)["wasted"].get<std::uint64_t>(), 0u);
  expect_consistent(ctl.channel(), "after the update");
}

// The release server is down and the first mirror serves a document signed with another key:
// "check" and "apply" take the document and the objects from the second mirror.
TEST(ApplyProcess, InstallsFromAMirrorWhenTheServerIsDownAndAnotherMirrorWronglySigned) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  Release v1 = pub.publish("1.0.0", game(1, 2 * MiB));
  test::TempDir other;
  test::write_file(other / "stable-linux.signed", test::sign_document(test::make_key(), v1.write()));
  test::ReleaseServer wrongly_signed(other.path());
  const std::string down = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates";
  Ctl ctl(dir, down + ";" + wrongly_signed.base() + ";" + pub.server().base(), pub.key().public_hex());

  ASSERT_EQ(ctl.run("check"), 0) << test::read_file(ctl.err());
  auto checked = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)["latest"], "1.0.0");
  ASSERT_EQ(ctl.run(), 0) << test::read_file(ctl.err());
  auto reply = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["version"], "1.0.0");
  expect_consistent(ctl.channel(), "after the install");
  // Only the document and the key chain were asked of it, never an object.
  for (const auto& seen : wrongly_signed.log()) {
    EXPECT_TRUE(seen.path == "/updates/stable-linux.signed" || seen.path == "/updates/keys.signed") << seen.path;
  }
}

// A rollback to a damaged build makes it again from the mirrors as well: with the release server
// down, from the mirror after it.
TEST(ApplyProcess, RollbackMakesTheDamagedPreviousBuildAgainFromAMirror) {
  test::TempDir dir;
  test::Publisher pub(dir / "server");
  pub.publish("1.0.0", game(1, 2 * MiB));
  Ctl installs(dir, pub.server().base(), pub.key().public_hex());
  ASSERT_EQ(installs.run(), 0) << test::read_file(installs.err());
  pub.publish("1.1.0", game(2, 2 * MiB));
  ASSERT_EQ(installs.run(), 0) << test::read_file(installs.err());
  const fs::path damaged = installs.channel() / "1.0.0" / "data/world.pak";
  fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(MiB);
    file.put('!');
  }
  const std::string down = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates";
  Ctl ctl(dir, down + ";" + pub.server().base(), pub.key().public_hex());

  ASSERT_EQ(ctl.run("rollback"), 0) << test::read_file(ctl.err());
  auto state = State::load(ctl.channel());
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->current);
  EXPECT_TRUE(state->current->starts_with("1.0.0-repair-")) << *state->current;
  EXPECT_EQ(state->previous, "1.1.0");
  expect_consistent(ctl.channel(), "after the rollback");
}

// A game of 60 GB: 240,000 chunks of 256 KiB on average in objects of 8 chunks, 500 files.
Release sixty_gigabytes() {
  Release r{"linux", "stable", "2.0.0", "Большое обновление", "", {}};
  std::size_t index = 0;
  for (int f = 0; f < 500; ++f) {
    Asset asset{f == 0 ? kGame : "data/pack" + std::to_string(f) + ".pak", digest(std::to_string(f)), {}, {}, 0};
    for (int c = 0; c < 480; ++c, ++index) {
      auto size = static_cast<std::uint32_t>(196'608 + index * 7919 % 131'072);
      asset.chunks.push_back({size, digest(std::to_string(index))});
      asset.size += size;
      if (c % 8 == 7) {
        std::uint32_t object = 0;
        for (int k = c - 7; k <= c; ++k) object += asset.chunks[k].size;
        asset.objects.push_back({object, digest(fmt::format("o{}", index))});
      }
    }
    r.files.push_back(std::move(asset));
  }
  return r;
}

TEST(ApplyProcess, ChecksTheFullSizeDocumentOfASixtyGigabyteGame) {
  test::TempDir dir;
  test::ReleaseServer server(dir / "server");
  test::TestKey key = test::make_key();
  const Release release = sixty_gigabytes();
  const std::string document = release.write();
  std::uint64_t total = 0;
  for (const Asset& asset : release.files) total += asset.size;
  ASSERT_GT(total, 60'000'000'000u);
  ASSERT_GT(document.size(), 16u << 20);  // more than the old limit of the signed document
  test::write_file(dir / "server" / "stable-linux.signed", test::sign_document(key, document));
  Ctl ctl(dir, server.base(), key.public_hex());
  ASSERT_EQ(ctl.run("check"), 0) << test::read_file(ctl.err());
  auto reply = json::parse(test::read_file(ctl.out()));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["latest"], "2.0.0");
  EXPECT_EQ((*reply)["title"], "Большое обновление");
  EXPECT_EQ((*reply)["update"], true);
  EXPECT_EQ(server.requests(), 2u) << "the key chain and the document";
}

}  // namespace
}  // namespace vk
