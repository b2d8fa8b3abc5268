// The page in the real window against a real local release server: what a new user does there,
// step by step, and the styles that carry meaning at each size of the window. With
// VOSKELIN_SCREENSHOTS set to a folder, the disabled test at the end saves pictures of the
// window there (scripts/screenshots).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/main/launcher_window.h"
#include "tests/support/desktop_bus.h"
#include "tests/support/ports.h"
#include "tests/support/publisher.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_game.h"
#include "tests/support/xvfb.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::kGame;
using test::Window;
using test::xdotool;

// Each test publishes builds to a release server, starts the launcher on a private X display and
// gives it a script that runs in the page. Script and test take turns where the order matters: the
// script reports a point with mark(), the test waits for that probe line with await("reply"),
// changes the server or the focus, and the script waits until the page shows the result. What the
// script returns comes back as the probe's "script" line and is compared here. The probe file and
// the data folder lie in the fixture's directory and outlive a Window, so a second start in one
// test finds the first one's data and must remove the old probe first.
constexpr std::size_t MiB = 1 << 20;

// Shared by the scripts below: element lookup, waiting for the page, and what its bar shows.
constexpr const char* kHelpers = R"JS(
  const $ = (id) => document.getElementById(id);
  const until = async (what) => { while (!what()) await new Promise((done) => setTimeout(done, 20)); };
  const bar = (tag) => ({ tag, status: $("status").textContent, detail: $("detail").textContent,
                          action: $("action").textContent, later: !$("later").hidden });
  // Tells the test that the page got this far: a call that `work` answers as unknown, which
  // the probe records.
  const mark = (name) => voskelin.invoke("action", { op: "mark " + name, channel: "stable" }).catch(() => {});
)JS";

// The helpers come first, in the same scope as `body`, so a body can use $, until, bar and mark
// without declaring them. Bodies also use await and return at their top level, so they depend on
// being run as the body of an async function.
std::string script(const std::string& body) { return std::string(kHelpers) + body; }

// The same JSON, whatever the order of the keys of its objects.
nlohmann::json unordered(const json::Value& value) { return nlohmann::json::parse(value.dump()); }

// The id of the launcher's window.
std::string window_id(const std::string& display) {
  // --sync waits until a matching window is shown, so this can be called while the launcher is
  // still starting. The pattern is anchored at both ends, so a longer title does not match.
  std::string id = xdotool(display, {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  // xdotool prints one id per line and the first is kept. Without a line break, find gives npos
  // and substr keeps the whole text.
  return id.substr(0, id.find('\n'));
}

// Gives each test its own display, folder and server. Window points XDG_DATA_HOME at dir/"xdg", so
// the paths built from it here are the ones the launcher itself uses, and a test can prepare or
// read them from outside the page.
class WindowPage : public ::testing::Test {
 protected:
  // Passed to Window in place of its default program. The server's address and the public key
  // follow in the same order as voskelin-ctl takes them after its data folder.
  std::vector<std::string> launcher() {
    return {VK_TEST_WINDOW, pub.server().base(), pub.key().public_hex()};
  }
  fs::path channel(const std::string& name) const { return dir / "xdg" / "com.tarvex.voskelin.launcher" / "games" / name; }

  // A playable build: the test game, which ends at once, and data that differ by `seed`.
  Files game(std::uint64_t seed) {
    // The same folder is used at each call; the contents are read back into `files` before the
    // next call can overwrite them.
    fs::path build = dir / "game";
    test::install_game(build, "exit 0", "linux");
    // The second file takes seed + 1, so the seeds of two builds must lie at least two apart to
    // share no data: 1, 3 and 7 use the pairs 1/2, 3/4 and 7/8. Together the two files are 7 MiB,
    // which the timing of the limited download relies on.
    Files files{{"data/city.pak", test::noise(seed, 4 * MiB)}, {"data/cars.pak", test::noise(seed + 1, 3 * MiB)}};
    files[kGame] = test::read_file(build / kGame);
    files["game.script"] = test::read_file(build / "game.script");
    return files;
  }

  // The order counts: `pub` is built inside `dir`, so `dir` must be declared before it. Members
  // end in reverse, the server before its folder; the windows are locals of the tests and end
  // before all three.
  test::Xvfb x;
  test::TempDir dir;
  test::Publisher pub{dir / "server"};
};

// Two starts on one data folder. The first installs 1.0.0 with a pause on the way and plays it;
// the second finds 1.1.0, updates, verifies, rolls back and moves to beta. The second depends on
// what the first left on disk.
TEST_F(WindowPage, ANewUserInstallsPausesUpdatesVerifiesPlaysRollsBackAndChangesChannel) {
  pub.publish("1.0.0", game(1));
  // Published from the start but not seen until the last step, when the page changes its channel.
  pub.publish("2.0.0", game(7), "beta");
  // The first object stops half-way until the test lets it go on: the pause is pressed while
  // the install waits for it.
  pub.server().fault({.kind = test::Fault::stall, .at = 1 * MiB, .path_contains = "/objects/"});
  {
    // The progress listener is set before the click, so no event of the install is missed. The
    // second click on the same button waits for a first event, because only then does the button
    // mean pause.
    Window window(dir, x.display(), script(R"JS(
      const seen = [];
      const bars = [];
      await until(() => $("action").textContent === "Установить" && !$("action").disabled);
      seen.push(bar("start"));
      voskelin.listen("progress", () => bars.push({ shown: !$("progress").hidden, value: $("progress").value,
                                                    max: $("progress").max, status: $("status").textContent }));
      $("action").click();
      await until(() => bars.length > 0);
      seen.push(bar("installing"));
      $("action").click();
      await mark("paused");
      await until(() => $("action").textContent === "Продолжить");
      seen.push(bar("paused"));
      $("action").click();
      await until(() => $("status").textContent === "Готово к запуску");
      seen.push(bar("installed"));
      $("action").click();
      await until(() => $("status").textContent === "Можно играть");
      seen.push(bar("played"));
      return { seen, bars };
    )JS"),
                  launcher());
    // The stall is lifted only after the page has pressed pause. Cleared earlier, it could let the
    // small install finish first, and "Продолжить" would not appear.
    window.await("reply", 1, [](auto& r) { return r["op"] == "mark paused"; });
    pub.server().clear_fault();
    json::Value out = window.await("script");
    // Three of the five stages have fixed texts and are compared whole. "installing" and
    // "installed" carry a percentage or an amount that varies between runs, so only parts of them
    // are checked below.
    const json::Value expected[] = {
        {{"tag", "start"}, {"status", "Вышла версия 1.0.0"}, {"detail", "Установите игру, чтобы начать"},
         {"action", "Установить"}, {"later", false}},
        {{"tag", "paused"}, {"status", "Лаунчер"}, {"detail", "На паузе. Загрузка продолжится с сохранённого блока."},
         {"action", "Продолжить"}, {"later", false}},
        {{"tag", "played"}, {"status", "Можно играть"}, {"detail", "Версия 1.0.0"}, {"action", "▶  Играть"},
         {"later", false}},
    };
    // Looked up by content and not by position; the tag is part of the comparison, so one stage
    // cannot pass for another.
    for (const auto& e : expected) {
      bool found = false;
      for (const auto& s : out["seen"]) found = found || unordered(s) == unordered(e);
      EXPECT_TRUE(found) << e << " in " << out["seen"];
    }
    // Asserted, not just expected, because the next checks index into the list: 1 is "installing",
    // 3 is "installed".
    ASSERT_EQ(out["seen"].size(), 5u) << out;
    EXPECT_EQ(out["seen"][1]["action"], "Пауза");
    EXPECT_TRUE(out["seen"][3]["detail"].get<std::string>().starts_with("Версия 1.0.0  ·  Загружено ")) << out;

    // The bar moved: shown at every event, its value growing up to its maximum.
    const json::Value& bars = out["bars"];
    ASSERT_GE(bars.size(), 2u) << bars;
    // Below the lowest value a bar can have, so the first event does not count as a step back.
    double last = -1;
    std::set<double> values;
    for (const auto& b : bars) {
      EXPECT_EQ(b["shown"], true) << b;
      EXPECT_TRUE(b["status"].get<std::string>().ends_with("%")) << b;
      EXPECT_LE(b["value"].get<double>(), b["max"].get<double>()) << b;
      // A drop is accepted only when it goes to 0, as when the install goes on after the pause: 0,
      // 3, 0, 5 passes, while 0, 5, 3 fails at the 3.
      if (b["value"].get<double>() < last) {
        EXPECT_EQ(b["value"], 0) << "only a new install starts again: " << bars;
      }
      last = b["value"].get<double>();
      values.insert(last);
    }
    // The set keeps distinct values, so a bar that reports many events but stays at one value
    // fails here.
    EXPECT_GE(values.size(), 2u) << bars;
    EXPECT_EQ(bars.back()["value"], bars.back()["max"]) << bars;
    // The game was started exactly once, by the click between "installed" and "played".
    EXPECT_EQ(test::game_starts(channel("stable") / "1.0.0").size(), 1u);
    // Ended before 1.1.0 is published and the next window opens, so two launchers do not work on
    // the same data folder.
    EXPECT_EQ(window.close(), 0) << window.err();
  }

  // Next start: a newer build is out.
  pub.publish("1.1.0", game(3));
  // await() counts lines from the start of the file, so a "script" line left from the first window
  // could be taken for the answer of the second.
  fs::remove(dir / "probe");
  // Setting a select's value from a script fires no event, so the script sends "change" itself for
  // the page to notice the new channel. The article is read before the update, while 1.1.0 is only
  // on offer.
  Window window(dir, x.display(), script(R"JS(
    const seen = [];
    const tool = async (id, status) => {
      $("options").click();
      $(id).click();
      await until(() => $("status").textContent === status && !$("action").disabled);
      seen.push(bar(id));
    };
    await until(() => $("status").textContent.startsWith("Доступна версия") && !$("action").disabled);
    seen.push(bar("found"));
    const article = { date: $("date").textContent, title: $("title").textContent };
    $("action").click();
    await until(() => $("status").textContent === "Готово к запуску");
    seen.push(bar("updated"));
    await tool("verify", "Файлы в порядке");
    await tool("rollback", "Вернули предыдущую версию");
    $("options").click();
    $("channel").value = "beta";
    $("channel").dispatchEvent(new Event("change"));
    await until(() => $("status").textContent === "Вышла версия 2.0.0" && !$("action").disabled);
    seen.push(bar("beta"));
    return { seen, article, background: localStorage.getItem("background"), channel: localStorage.getItem("channel") };
  )JS"),
                launcher());
  json::Value out = window.await("script");
  // Compared as a whole, so the order of the stages counts too. The detail of "updated" is copied
  // from the result because the downloaded amount varies; its fixed beginning is checked
  // separately below.
  const json::Value expected = {
      {{"tag", "found"}, {"status", "Доступна версия 1.1.0"}, {"detail", "Версия 1.0.0"}, {"action", "Обновить"},
       {"later", true}},
      {{"tag", "updated"}, {"status", "Готово к запуску"},
       {"detail", out["seen"][1]["detail"]}, {"action", "▶  Играть"}, {"later", false}},
      {{"tag", "verify"}, {"status", "Файлы в порядке"}, {"detail", "Версия 1.1.0"}, {"action", "▶  Играть"},
       {"later", false}},
      {{"tag", "rollback"}, {"status", "Вернули предыдущую версию"}, {"detail", "Автоустановка отключена"},
       {"action", "▶  Играть"}, {"later", false}},
      {{"tag", "beta"}, {"status", "Вышла версия 2.0.0"}, {"detail", "Установите игру, чтобы начать"},
       {"action", "Установить"}, {"later", false}},
  };
  EXPECT_EQ(unordered(out["seen"]), unordered(expected));
  EXPECT_TRUE(out["seen"][1]["detail"].get<std::string>().starts_with("Версия 1.1.0  ·  Загружено ")) << out;
  EXPECT_EQ(unordered(out["article"]), unordered({{"date", "ВЕРСИЯ 1.1.0"}, {"title", "Выпуск 1.1.0"}})) << out;
  // The script only reads these two keys, so both values were stored by the page itself.
  EXPECT_EQ(out["background"], "no");
  EXPECT_EQ(out["channel"], "beta");
  // What the window did is on disk: 1.0.0 current again on stable.
  EXPECT_NE(test::read_file(channel("stable") / "state.json").find("\"current\":\"1.0.0\""), std::string::npos);
  EXPECT_EQ(window.close(), 0) << window.err();
}

// The article keeps the release it told of: at the end of the release's own install, and at the
// next start when the server cannot be reached (the stored document of the build in use tells it).
TEST_F(WindowPage, TheArticleKeepsTheReleaseAfterItsInstallAndWithoutTheServer) {
  Release release = pub.publish("1.0.0", game(1));
  release.title = "Зимнее обновление";
  release.notes = "Снег на набережной.";
  pub.serve(release);
  const std::string article = R"JS(
    const article = () => ({ date: $("date").textContent, title: $("title").textContent,
                             notes: $("notes").textContent });
  )JS";
  const json::Value winter = {{"date", "ВЕРСИЯ 1.0.0"}, {"title", "Зимнее обновление"}, {"notes", "Снег на набережной."}};
  {
    Window window(dir, x.display(), script(article + R"JS(
      await until(() => $("action").textContent === "Установить" && !$("action").disabled);
      const offered = article();
      $("action").click();
      await until(() => $("status").textContent === "Готово к запуску");
      return { offered, installed: article() };
    )JS"),
                  launcher());
    json::Value out = window.await("script");
    EXPECT_EQ(unordered(out["offered"]), unordered(winter)) << out;
    EXPECT_EQ(unordered(out["installed"]), unordered(winter)) << out;
    EXPECT_EQ(window.close(), 0) << window.err();
  }
  fs::remove(dir / "probe");
  // Nothing listens on port 9 of this machine: the check fails at once.
  Window window(dir, x.display(), script(article + R"JS(
    await until(() => $("status").textContent === "Не удалось проверить версию" && !$("action").disabled);
    return { unreachable: article() };
  )JS"),
                {VK_TEST_WINDOW, "http://127.0.0.1:9/updates", pub.key().public_hex()});
  json::Value out = window.await("script");
  EXPECT_EQ(unordered(out["unreachable"]), unordered(winter)) << out;
  EXPECT_EQ(window.close(), 0) << window.err();
}

// The keyboard's focus goes to the launcher (its id) or away from it, to the screen's root, with
// the pointer outside the window: GTK counts a window under the pointer as focused then.
void focus(const std::string& display, const std::string& id) {
  // --sync returns once the focus has really moved, so the caller need not wait for it.
  if (!id.empty()) {
    xdotool(display, {"windowfocus", "--sync", id});
    return;
  }
  // Depth 0 limits the search to the root window itself, without its children.
  std::string root = xdotool(display, {"search", "--maxdepth", "0", ""});
  // The corner is taken to be outside the launcher's window; if the window covered it, the page
  // would still count as focused and a script waiting for focused(false) would not go on.
  xdotool(display, {"mousemove", "--sync", "2", "2"});
  xdotool(display, {"windowfocus", "--sync", root.substr(0, root.find('\n'))});
}

// The turns are: "start", the window gets the focus; "installed", 1.1.0 is published and the focus
// leaves; "updated", the server begins to fail; "failed", the notifications are read. The script
// waits for document.hasFocus() before the install and before the update, so neither begins under
// the wrong focus. The install therefore ends in front of the user, the update and the repair in
// the background.
TEST_F(WindowPage, TheEndOfAnInstallUpdateOrRepairIsToldOnTheDesktopWhileTheWindowIsInTheBackground) {
  pub.publish("1.0.0", game(1));
  // Made before the window, whose environment needs its address; Window otherwise disables the
  // session bus.
  test::DesktopBus desktop(dir / "desktop", VK_TEST_NOTIFICATIONS);
  Window window(dir, x.display(), script(R"JS(
    const focused = (yes) => until(() => document.hasFocus() === yes);
    await until(() => $("action").textContent === "Установить" && !$("action").disabled);
    await mark("start");
    await focused(true);
    $("action").click();
    await until(() => $("status").textContent === "Готово к запуску");
    await mark("installed");
    await focused(false);
    $("refresh").click();
    await until(() => $("status").textContent === "Доступна версия 1.1.0" && !$("action").disabled);
    $("action").click();
    await until(() => $("status").textContent === "Готово к запуску");
    await mark("updated");
    // Once the server fails, the repair does too.
    const fails = () => voskelin.invoke("action", { op: "check", channel: "stable" }).then(() => false, () => true);
    while (!(await fails())) await new Promise((done) => setTimeout(done, 20));
    $("options").click();
    $("repair").click();
    await until(() => $("status").textContent === "Лаунчер" && !$("action").disabled);
    await mark("failed");
    await focused(true);
    return $("detail").textContent;
  )JS"),
                launcher(), {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}});
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark start"; });
  focus(x.display(), window_id(x.display()));
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark installed"; });
  // Must come before the focus leaves: the script refreshes as soon as it sees the focus gone, and
  // a refresh that found no new version would leave it waiting.
  pub.publish("1.1.0", game(3));
  focus(x.display(), "");
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark updated"; });
  // Set only after the update has ended, which needs a working server. The script cannot see the
  // moment of the change, so it repeats "check" until one is refused and only then starts the
  // repair.
  pub.server().fault({.kind = test::Fault::status, .code = 503});
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark failed"; });
  std::vector<nlohmann::json> told;
  // A notification may reach the bus a little after the page's mark, hence the polling. If fewer
  // than two come, the loop ends at its limit and the assertion on the size reports it.
  for (double waited = 0; told.size() < 2 && waited < test::kPatience; waited += 0.02) {
    told = desktop.notifications();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A click on the notification brings the window forward: it has the focus again.
  desktop.click();
  // The script returns only once the page has the focus again, so its answer also shows that the
  // click on the notification worked.
  json::Value failure = window.await("script");
  // await() gives a null value when it fails, and get<std::string>() below would throw on that.
  ASSERT_TRUE(failure.is_string()) << failure;
  // The install ended while the window was the active one: nothing told of it.
  ASSERT_EQ(told.size(), 2u) << nlohmann::json(told);
  // What both notifications share. A list of pairs that each begin with a string becomes a JSON
  // object, while {"default"}, with its single element, stays an array.
  const nlohmann::json same = {{"app", "Воскелин"}, {"entry", "com.tarvex.voskelin.launcher"},
                               {"image", "com.tarvex.voskelin.launcher"}, {"actions", {"default"}}};
  EXPECT_EQ(told[0]["title"], "Игра обновлена до версии 1.1.0");
  EXPECT_TRUE(told[0]["body"].get<std::string>().starts_with("Версия 1.1.0  ·  Загружено ")) << told[0];
  EXPECT_EQ(told[1]["title"], "Не удалось восстановить игру");
  // The desktop tells the failure in the same words as the page, whose detail the script returned.
  EXPECT_EQ(told[1]["body"], failure.get<std::string>());
  EXPECT_NE(told[1]["replaces"], 0) << "the one notification of the launcher, told again";
  for (const auto& notice : told) {
    for (const auto& [key, value] : same.items()) EXPECT_EQ(notice[key], value) << key;
  }
  EXPECT_EQ(window.close(), 0) << window.err();
}

// A player starts the game from the keyboard; the game's window takes the keyboard while it
// runs. Once the game has ended, the launcher's window has the keyboard again, on its main
// button: Return starts the game once more.
TEST_F(WindowPage, TheKeyboardIsBackInThePageAfterAGame) {
  Files files = game(1);
  files["game.script"] = "wait go exit 0\nexit 0\n";
  pub.publish("1.0.0", files);
  fs::path data = dir / "xdg" / "com.tarvex.voskelin.launcher";
  auto ctl = test::run({VK_TEST_CTL, data.string(), pub.server().base(), pub.key().public_hex(), "apply"});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  Window window(dir, x.display(), script(R"JS(
    await until(() => $("status").textContent === "Можно играть" && !$("action").disabled);
    $("action").focus();
    await until(() => document.hasFocus());
    await mark("ready");
    await until(() => $("status").textContent === "Игра запущена");
    await mark("playing");
    await until(() => $("status").textContent === "Можно играть" && !$("action").disabled);
    await until(() => document.hasFocus() && document.activeElement === $("action"));
    await mark("back");
    return true;
  )JS"),
                launcher());
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark ready"; });
  std::string id = window_id(x.display());
  xdotool(x.display(), {"windowfocus", "--sync", id});
  xdotool(x.display(), {"key", "Return"});
  // The game's window has the keyboard.
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark playing"; });
  focus(x.display(), "");
  test::write_file(channel("stable") / "1.0.0" / "go", "");
  EXPECT_EQ(window.await("script"), true);
  // The keyboard works in the page: Return on the main button plays again.
  xdotool(x.display(), {"key", "Return"});
  window.await("reply", 2, [](auto& r) { return r["op"] == "play"; });
  EXPECT_EQ(test::game_starts(channel("stable") / "1.0.0").size(), 2u);
  EXPECT_EQ(window.close(), 0) << window.err();
}

// A player sets a download limit, uninstalls the game from the settings dialog and installs it
// again: the question tells the space it frees, the page ends as on a machine without the game,
// and the new install, which has nothing left to reuse, keeps to the limit.
TEST_F(WindowPage, APlayerLimitsTheDownloadsAndUninstallsTheGame) {
  Files files = game(1);
  pub.publish("1.0.0", files);
  fs::path data = dir / "xdg" / "com.tarvex.voskelin.launcher";
  auto ctl = test::run({VK_TEST_CTL, data.string(), pub.server().base(), pub.key().public_hex(), "apply"});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  std::uint64_t on_disk = 0, total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(channel("stable"))) {
    if (entry.is_regular_file()) on_disk += entry.file_size();
  }
  for (const auto& [path, content] : files) total += content.size();
  char question[64];
  // A small game: its size in MiB.
  std::snprintf(question, sizeof question, "%.1f МиБ", static_cast<double>(on_disk) / (1 << 20));

  Window window(dir, x.display(), script(R"JS(
    await until(() => $("status").textContent === "Можно играть" && !$("action").disabled);
    $("options").click();
    $("limit").value = "2";
    $("limit").dispatchEvent(new Event("change"));
    const out = { stored: localStorage.getItem("limit"), offered: !$("uninstall").hidden };
    $("uninstall").click();
    await until(() => !$("confirm").hidden);
    out.question = $("confirmText").textContent;
    out.focused = document.activeElement.id;
    $("confirmUninstall").click();
    await until(() => $("status").textContent === "Игра удалена" && !$("action").disabled);
    out.removed = bar("removed");
    out.tools = ["verify", "repair", "rollback", "uninstall"].filter((id) => !$(id).hidden);
    const started = performance.now();
    $("action").click();
    await until(() => $("status").textContent === "Готово к запуску");
    out.seconds = (performance.now() - started) / 1000;
    return out;
  )JS"),
                launcher());
  json::Value out = window.await("script");
  json::Value reply = window.await("reply", 1, [](auto& r) { return r["op"] == "uninstall"; });
  EXPECT_EQ(out["stored"], "2");
  EXPECT_EQ(out["offered"], true);
  EXPECT_EQ(out["question"], std::string("Удалить игру? Освободится ") + question);
  EXPECT_EQ(out["focused"], "cancelUninstall");
  EXPECT_EQ(unordered(out["removed"]), unordered({{"tag", "removed"}, {"status", "Игра удалена"},
                                                  {"detail", "Установите игру, чтобы начать"},
                                                  {"action", "Установить"}, {"later", false}}));
  EXPECT_EQ(out["tools"], json::Value::array());
  EXPECT_EQ(reply["value"]["managed"], false) << reply;
  // The old build was gone: the same version went into its plain folder again, all downloaded.
  EXPECT_EQ(test::entries(channel("stable")),
            (std::vector<std::string>{"1.0.0", "1.0.0.checked", "1.0.0.json", "staging.sha256", "state.json",
                                      "update.lock"}));
  EXPECT_GE(out["seconds"].get<double>(), static_cast<double>(total) / 2e6 - 0.2) << out;
  EXPECT_EQ(window.close(), 0) << window.err();
}

// The sizes the window is looked at in: the first one, the smallest, a wide and a square-ish one.
struct Size {
  int width, height;
  // For instance "1040x680"; it names the case in failure messages and begins the file names of
  // the pictures.
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
// Only the pictures loop over this list. The style test has its own cases with the expected
// values, so a size added here must be added there as well.
const Size kSizes[] = {{1040, 680}, {760, 550}, {1190, 700}, {780, 600}};

// Starts the launcher for `body`, which runs once the page has the size `size` and is idle.
std::string sized(const Size& size, const std::string& body) {
  // For 760x550 the script begins by waiting for innerWidth === 760 and innerHeight === 550 with
  // the action button enabled. The match is exact, so a caller has to resize the window to the
  // same size, or the body does not run.
  return script("await until(() => innerWidth === " + std::to_string(size.width) +
                " && innerHeight === " + std::to_string(size.height) + " && !$(\"action\").disabled);\n" + body);
}

// Does not wait for the new size to take effect: the script made by sized() does that in the page.
void resize(const std::string& display, const Size& size) {
  xdotool(display, {"windowsize", window_id(display), std::to_string(size.width), std::to_string(size.height)});
}

TEST_F(WindowPage, StylesThatCarryMeaningHoldAtEverySize) {
  pub.publish("1.0.0", game(1));
  struct Expected {
    Size size;
    std::string header, min_width;
    // Offset divided by the parent's width, rounded in the script: 160 of 1000 gives 16.
    int cover_left;  // percent of the main area
    std::string cover_position;
  };
  // The header and the button change between the widths 780 and 1040. The cover does not follow
  // that split: 1040x680 and 760x550, with ratios of about 1.53 and 1.38, share one position,
  // while 1190x700 (1.70) and 780x600 (1.30) each have their own.
  const Expected cases[] = {
      {{1040, 680}, "72px", "192px", 16, "49% 45%"},
      {{760, 550}, "56px", "148px", 16, "49% 45%"},
      {{1190, 700}, "72px", "192px", 23, "45% 60%"},
      {{780, 600}, "56px", "148px", 20, "40% 50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.name());
    // Otherwise the "loaded" and "script" lines of the previous size could answer for this one.
    fs::remove(dir / "probe");
    // A closed dialog is not displayed anyway, so it is opened before the check of `hidden`, or
    // its own rules would go untested. Each element gets its earlier state back, so hiding one
    // does not change the check of the next.
    Window window(dir, x.display(), sized(c.size, R"JS(
      const style = (element, property) => getComputedStyle(element).getPropertyValue(property);
      const cover = document.querySelector(".cover");
      const out = {
        action: style($("action"), "background-color"),
        led: style($("led"), "background-color"),
        header: style(document.querySelector("header"), "height"),
        minWidth: style($("action"), "min-width"),
        coverLeft: Math.round((cover.offsetLeft / cover.parentElement.clientWidth) * 100),
        coverPosition: style(cover, "background-position"),
      };
      $("led").classList.add("ok");
      out.ledOk = style($("led"), "background-color");
      $("led").classList.remove("ok");
      // Whatever an element's own rules say, hidden means not displayed; the dialog's too.
      $("settings").showModal();
      out.displayed = [];
      for (const element of document.querySelectorAll("[id]")) {
        const was = element.hidden;
        element.hidden = true;
        if (style(element, "display") !== "none") out.displayed.push(element.id);
        element.hidden = was;
      }
      return out;
    )JS"),
                  launcher());
    window.await("loaded");
    resize(x.display(), c.size);
    json::Value out = window.await("script");
    // The colours are the same at each size and come in the rgb() form of computed styles; the
    // header, the button and the cover take their values from the case.
    EXPECT_EQ(unordered(out), unordered({{"action", "rgb(255, 113, 55)"},
                                {"led", "rgb(253, 142, 81)"},
                                {"header", c.header},
                                {"minWidth", c.min_width},
                                {"coverLeft", c.cover_left},
                                {"coverPosition", c.cover_position},
                                {"ledOk", "rgb(125, 221, 153)"},
                                {"displayed", json::Value::array()}}));
    EXPECT_EQ(window.close(), 0) << window.err();
  }
}

// At the smallest size the settings fit the window: Shift+Tab from their first control goes
// round to the last one, which is shown whole with its focus ring.
TEST_F(WindowPage, AtTheSmallestSizeTheSettingsShowTheirLastControlWithItsFocus) {
  pub.publish("1.0.0", game(1));
  auto ctl = test::run({VK_TEST_CTL, (dir / "xdg" / "com.tarvex.voskelin.launcher").string(), pub.server().base(),
                        pub.key().public_hex(), "apply"});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  Window window(dir, x.display(), sized({760, 550}, R"JS(
    await until(() => $("status").textContent === "Можно играть");
    $("options").click();
    await until(() => $("settings").open && document.activeElement === $("close"));
    await mark("open");
    const controls = [...$("settings").querySelectorAll("button, select, input")]
      .filter((control) => !control.disabled && !control.closest("[hidden]"));
    await until(() => document.activeElement === controls.at(-1));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const box = (element) => { const r = element.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
    const dialog = $("settings");
    const d = dialog.getBoundingClientRect();
    const inner = [d.left + dialog.clientLeft, d.top + dialog.clientTop, d.left + dialog.clientLeft + dialog.clientWidth,
                   d.top + dialog.clientTop + dialog.clientHeight];
    return { focused: document.activeElement.id, control: box(document.activeElement), inner, dialog: box(dialog),
             view: [innerWidth, innerHeight] };
  )JS"),
                launcher());
  window.await("loaded");
  resize(x.display(), {760, 550});
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark open"; });
  std::string id = window_id(x.display());
  xdotool(x.display(), {"windowfocus", "--sync", id});
  xdotool(x.display(), {"key", "shift+Tab"});
  json::Value out = window.await("script");
  ASSERT_TRUE(out.contains("control")) << out;
  EXPECT_EQ(out["focused"], "uninstall") << out;
  // The ring is 2 px wide, 2 px off the control: 4 px around it lie inside the dialog's view,
  // and the dialog inside the window.
  const auto& control = out["control"];
  const auto& inner = out["inner"];
  EXPECT_GE(control[0].get<double>() - 4, inner[0].get<double>()) << out;
  EXPECT_GE(control[1].get<double>() - 4, inner[1].get<double>()) << out;
  EXPECT_LE(control[2].get<double>() + 4, inner[2].get<double>()) << out;
  EXPECT_LE(control[3].get<double>() + 4, inner[3].get<double>()) << out;
  EXPECT_GE(out["dialog"][1].get<double>(), 0) << out;
  EXPECT_LE(out["dialog"][3].get<double>(), 550) << out;
  EXPECT_EQ(window.close(), 0) << window.err();
}

// Notes longer than the article holds end in "…"; from the keyboard, that text opens them whole.
TEST_F(WindowPage, NotesCutShortOpenWholeFromTheKeyboard) {
  Release release = pub.publish("1.0.0", game(1));
  std::string notes;
  for (int i = 1; notes.size() < 4000; ++i) notes += "Абзац " + std::to_string(i) + ": новые машины и улицы. ";
  release.notes = notes;
  pub.serve(release);
  Window window(dir, x.display(), sized({760, 550}, R"JS(
    await until(() => $("notes").textContent.endsWith("…"));
    await mark("cut");
    await until(() => $("story").open);
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const r = $("story").getBoundingClientRect();
    const text = $("storyNotes");
    return { whole: text.textContent, shown: Array.from($("notes").textContent).length,
             fits: r.top >= 0 && r.bottom <= innerHeight, scrolls: $("story").scrollHeight > $("story").clientHeight };
  )JS"),
                launcher());
  window.await("loaded");
  resize(x.display(), {760, 550});
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark cut"; });
  std::string id = window_id(x.display());
  xdotool(x.display(), {"windowfocus", "--sync", id});
  // The page's own order: the site, the settings, then the notes.
  xdotool(x.display(), {"key", "--delay", "60", "Tab", "Tab", "Tab", "Return"});
  json::Value out = window.await("script");
  EXPECT_EQ(out["whole"], notes);
  EXPECT_EQ(out["shown"], 186) << "185 characters and the ellipsis";
  EXPECT_EQ(out["fits"], true) << out;
  EXPECT_EQ(out["scrolls"], true) << "the rest is read by scrolling: " << out;
  EXPECT_EQ(window.close(), 0) << window.err();
}

// The player raises the download limit while the install runs, typing it with the decimal
// comma; the new limit holds for the rest of the install, and the page shows the speed and the
// time left beside the bar; before the install, the offer told how much it downloads.
TEST_F(WindowPage, TheLimitChangesDuringADownloadAndThePageShowsSpeedAndTimeLeft) {
  Files files = game(1);
  for (int i = 0; i < 4; ++i) files["data/road" + std::to_string(i) + ".pak"] = test::noise(20 + i, 4 * MiB);
  pub.publish("1.0.0", files);
  std::uint64_t size = 0;
  for (const auto& [path, content] : files) size += content.size();
  char offer[64];
  std::snprintf(offer, sizeof offer, "Загрузка: %.1f МиБ", static_cast<double>(size) / MiB);
  Window window(dir, x.display(), script(R"JS(
    await until(() => $("action").textContent === "Установить" && !$("action").disabled && !$("size").hidden);
    $("limit").value = "0.5";
    $("limit").dispatchEvent(new Event("change"));
    const offer = $("size").textContent;
    const rates = new Set();
    voskelin.listen("progress", () => rates.add($("rate").hidden ? "" : $("rate").textContent));
    $("action").click();
    await until(() => [...rates].some((text) => text.includes("МБ/с")));
    $("options").click();
    $("limit").focus();
    await mark("typing");
    await until(() => localStorage.getItem("limit") === "2.5");
    await mark("raised");
    await until(() => $("status").textContent === "Готово к запуску");
    return { offer, rates: [...rates], field: $("limit").value };
  )JS"),
                launcher());
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark typing"; });
  std::string id = window_id(x.display());
  xdotool(x.display(), {"windowfocus", "--sync", id});
  xdotool(x.display(), {"key", "--delay", "60", "ctrl+a", "BackSpace", "2", "comma", "5", "Tab"});
  window.await("reply", 1, [](auto& r) { return r["op"] == "mark raised"; });
  // The launcher has read at most what the server sent by now; the rest comes at 2.5 МБ/с at
  // most, give or take what the readers may take at once (a tenth of a second's worth each, a
  // few of them side by side) and a short saved-up burst.
  auto raised = std::chrono::steady_clock::now();
  std::uint64_t sent = pub.server().bytes_sent();
  json::Value out = window.await("script");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count();
  std::uint64_t total = pub.server().bytes_sent();
  ASSERT_GT(total, sent + 4 * MiB) << "the install still had its most to download";
  EXPECT_GE(seconds, static_cast<double>(total - sent) / 2.5e6 - 1.0) << (total - sent) << " bytes";
  EXPECT_EQ(out["offer"], offer) << "the whole game, as nothing is installed";
  EXPECT_EQ(out["field"], "2.5");
  bool shown = false;
  for (const auto& text : out["rates"]) {
    std::string t = text.get<std::string>();
    shown = shown || std::regex_match(t, std::regex("\\d+\\.\\d МБ/с  ·  осталось \\d+:\\d\\d"));
  }
  EXPECT_TRUE(shown) << out["rates"];
  EXPECT_EQ(window.close(), 0) << window.err();
}

// Pictures of the window for a person to look at: scripts/screenshots runs this.
// A check that fails shows what the player meets, and the library's text after the colon in
// smaller type.
TEST_F(WindowPage, AFailedCheckShowsItsCauseInSmallerType) {
  pub.publish("1.0.0", {{kGame, test::noise(1, 1000)}});
  test::TestCa ca(dir / "ca");
  test::HttpServer untrusted([](const test::Seen&) { return test::Reply{200, "never read"}; }, ca.untrusted());
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/updates";
  struct Case {
    const char* name;
    std::string base;
    std::optional<test::Fault> fault;
    std::string head;   // the detail line up to its first colon
    std::string cause;  // the start of what follows it
  };
  const Case cases[] = {
      {"closed port", closed, std::nullopt, "Сервер отклонил подключение:", " Failed to connect to 127.0.0.1 port"},
      {"unknown host", "https://nonexistent.invalid/updates", std::nullopt, "Сервер не найден:",
       " Could not resolve host: nonexistent.invalid"},
      {"certificate of no authority", untrusted.url() + "/updates", std::nullopt, "Сертификат сервера не доверенный:",
       " SSL certificate problem"},
      {"not found", pub.server().url() + "/elsewhere", std::nullopt, "Файл не найден на сервере:", " HTTP status 404"},
      {"server error", pub.server().base(), test::Fault{.kind = test::Fault::status, .code = 500},
       "Ошибка сервера 500:", " HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) pub.server().fault(*c.fault);
    test::TempDir own;  // a probe of this window's own
    Window window(own, x.display(), script(R"JS(
      await until(() => $("status").textContent === "Не удалось проверить версию");
      const cause = $("detail").querySelector(".cause");
      const size = (element) => parseFloat(getComputedStyle(element).fontSize);
      return { detail: $("detail").textContent, cause: cause ? cause.textContent : "",
               smaller: cause !== null && size(cause) < size($("detail")) };
    )JS"),
                  {VK_TEST_WINDOW, c.base, pub.key().public_hex()}, {{"VOSKELIN_TEST_CA", ca.authority().string()}});
    json::Value out = window.await("script");
    const std::string detail = out["detail"].get<std::string>();
    const std::string cause = out["cause"].get<std::string>();
    EXPECT_TRUE(detail.starts_with(c.head + c.cause)) << detail;
    EXPECT_TRUE(cause.starts_with(c.cause)) << cause;
    EXPECT_EQ(detail, c.head + cause);
    EXPECT_EQ(out["smaller"], true);
    pub.server().clear_fault();
  }
}

TEST_F(WindowPage, DISABLED_Screenshots) {
  const char* folder = std::getenv("VOSKELIN_SCREENSHOTS");
  if (folder == nullptr) GTEST_SKIP() << "VOSKELIN_SCREENSHOTS names the folder for the pictures";
  fs::create_directories(folder);
  pub.publish("1.0.0", game(1));
  auto ctl = test::run({VK_TEST_CTL, (dir / "xdg" / "com.tarvex.voskelin.launcher").string(), pub.server().base(),
                        pub.key().public_hex(), "apply"});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  fs::path installed = dir / "installed";
  fs::copy(dir / "xdg", installed, fs::copy_options::recursive);
  // Notes longer than the article holds: cut there, whole in their own dialog.
  Release offered = pub.publish("1.1.0", game(3));
  offered.notes.clear();
  for (int i = 1; offered.notes.size() < 2400; ++i) {
    offered.notes += "Абзац " + std::to_string(i) + ": новые кузова, салоны и улицы для прогулки по городу. ";
  }
  pub.serve(offered);

  const std::pair<std::string, std::string> scenes[] = {
      {"main", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));)JS"},
      {"settings", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                        $("options").click();
                        await until(() => $("settings").open);)JS"},
      {"limit", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                     $("options").click();
                     $("limit").value = "2.5";
                     $("limit").dispatchEvent(new Event("change"));
                     await until(() => $("settings").open);)JS"},
      {"uninstall", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                         $("options").click();
                         $("uninstall").click();
                         await until(() => !$("confirm").hidden);)JS"},
      {"keyboard", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                        $("options").click();
                        $("auto").focus();)JS"},
      {"channels", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                        $("options").click();
                        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
                        const r = $("channel").getBoundingClientRect();
                        return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };)JS"},
      {"download", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                        $("action").click();
                        await until(() => !$("progress").hidden && $("rate").textContent.includes("МБ/с"));)JS"},
      {"notes", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                     $("notes").click();
                     await until(() => $("story").open);)JS"},
      {"settings-download", R"JS(await until(() => $("status").textContent.startsWith("Доступна версия"));
                                 $("action").click();
                                 await until(() => !$("progress").hidden);
                                 $("options").click();
                                 $("limit").value = "2,5";
                                 $("limit").dispatchEvent(new Event("change"));
                                 $("limit").focus();)JS"},
  };
  for (const auto& size : kSizes) {
    for (const auto& [scene, body] : scenes) {
      SCOPED_TRACE(size.name() + " " + scene);
      fs::remove_all(dir / "xdg");
      fs::copy(installed, dir / "xdg", fs::copy_options::recursive);
      fs::remove(dir / "probe");
      // A slow link, so that the download still runs when the picture is taken.
      if (scene == "download" || scene == "settings-download") {
        pub.server().fault({.kind = test::Fault::throttle, .at = 16 * 1024, .stall_for = std::chrono::milliseconds(20),
                            .path_contains = "/objects/"});
      }
      // Two frames later, what the page shows is on the screen.
      Window window(dir, x.display(),
                    sized(size, std::string(body) +
                                    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                                    "return true;"),
                    launcher());
      window.await("loaded");
      resize(x.display(), size);
      json::Value ready = window.await("script");
      if (scene == "channels") {
        // The list opens on a click of the pointer, as a window of its own over the page.
        ASSERT_TRUE(ready.contains("x")) << ready;
        std::string id = window_id(x.display());
        xdotool(x.display(), {"mousemove", "--window", id, std::to_string(ready["x"].get<int>()),
                              std::to_string(ready["y"].get<int>()), "click", "1"});
        ASSERT_FALSE(test::popup(x.display(), id).empty());
      } else {
        ASSERT_EQ(ready, true);
      }
      fs::path picture = fs::path(folder) / (size.name() + "-" + scene + ".png");
      test::Launch shot_launch;
      shot_launch.argv = {VK_TEST_SCREENSHOT, window_id(x.display()), picture.string()};
      shot_launch.env["DISPLAY"] = x.display();
      auto shot = test::run(shot_launch);
      EXPECT_EQ(shot.status, 0) << shot.err;
      EXPECT_EQ(window.close(), 0) << window.err();
      pub.server().clear_fault();
    }
  }
}

}  // namespace
}  // namespace vk
