// The real window under a private X server: the page, the bridge, the clicks, the exits.
// The launcher reports to the test through its probe file (VOSKELIN_TEST_PROBE) and runs the
// test's script in the page (VOSKELIN_TEST_SCRIPT).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "lib/state.h"
#include "tests/main/launcher_window.h"
#include "tests/support/release_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::contains;
using test::kPatience;
using test::Window;
using test::write_file;
using test::xdotool;

std::string xprop(const std::string& display, const std::string& id, std::vector<std::string> names) {
  test::Launch launch;
  launch.argv = {"/usr/bin/xprop", "-id", id};
  for (auto& n : names) launch.argv.push_back(std::move(n));
  launch.env["DISPLAY"] = display;
  auto done = test::run(launch);
  EXPECT_EQ(done.status, 0) << done.err;
  return done.out;
}

void install_game(const fs::path& data, const std::string& version) {
  fs::path channel = data / "games" / "stable";
  write_file(channel / version / "voskelin.x86_64", "game");
  State state{version, std::nullopt, version};
  ASSERT_TRUE(state.commit(channel));
}

TEST(Window, ClickOnThePageRunsWorkAndShowsItsReply) {
  test::Xvfb x;
  test::TempDir dir;
  // Where the refresh button is, once the page has started: the built-in release server is
  // out of reach here, so its check at start fails.
  Window window(dir, x.display(), R"JS(
    const button = document.getElementById("refresh");
    while (document.getElementById("status").textContent !== "Не удалось проверить версию" || button.disabled) {
      await new Promise((done) => setTimeout(done, 20));
    }
    const r = button.getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  )JS");

  json::Value first = window.await("reply");
  EXPECT_EQ(first["op"], "local");
  EXPECT_EQ(first["channel"], "stable");
  EXPECT_EQ(first["value"]["installed"], false);
  EXPECT_TRUE(contains(window.await("page", 1, [](auto& t) { return contains(t, "Не удалось проверить версию"); }),
                       "Установить"));
  json::Value where = window.await("script");
  ASSERT_TRUE(where.contains("x")) << where;

  std::string id = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  EXPECT_NE(xdotool(x.display(), {"getwindowgeometry", id}).find("Geometry: 1040x680"), std::string::npos);
  std::string props = xprop(x.display(), id, {"WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_NAME"});
  for (const char* part : {"WM_CLASS(STRING) = \"com.tarvex.voskelin.launcher\"",
                           "program specified minimum size: 760 by 550", "_NET_WM_NAME(UTF8_STRING) = \"Воскелин\""}) {
    EXPECT_NE(props.find(part), std::string::npos) << part << " in\n" << props;
  }
  EXPECT_NE(xprop(x.display(), id, {"-len", "8", "_NET_WM_ICON"}).find("Icon (256 x 256)"), std::string::npos);

  install_game(dir / "xdg" / "com.tarvex.voskelin.launcher", "1.4.2");
  xdotool(x.display(), {"mousemove", "--window", id, std::to_string(where["x"].get<int>()),
                        std::to_string(where["y"].get<int>()), "click", "1"});

  // The click checks again; that fails too, and the page redraws itself from "local".
  json::Value second = window.await("reply", 1, [](auto& r) { return r["op"] == "local" && r.contains("value") &&
                                                                   r["value"]["installed"] == true; });
  EXPECT_EQ(second["value"]["version"], "1.4.2");
  EXPECT_TRUE(contains(window.await("page", 1, [](auto& t) { return contains(t, "Играть"); }),
                       "Не удалось проверить версию"));

  EXPECT_EQ(window.close(), 0) << window.err();
}

// The mean brightness (0 to 255) of what the screen shows where window `id` is.
int brightness(const std::string& display, const std::string& id) {
  test::Launch launch;
  launch.argv = {VK_TEST_SCREENSHOT, id, "--brightness"};
  launch.env["DISPLAY"] = display;
  auto shot = test::run(launch);
  EXPECT_EQ(shot.status, 0) << shot.err;
  return std::atoi(shot.out.c_str());
}

TEST(Window, TheChannelListOpensAsDarkAsThePage) {
  test::Xvfb x;
  test::TempDir dir;
  Window window(dir, x.display(), R"JS(
    const $ = (id) => document.getElementById(id);
    while ($("options").disabled || $("status").textContent === "Проверяем версию…") {
      await new Promise((done) => setTimeout(done, 20));
    }
    $("options").click();
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const r = $("channel").getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2),
             scheme: getComputedStyle(document.documentElement).colorScheme };
  )JS");
  json::Value where = window.await("script");
  ASSERT_TRUE(where.contains("x")) << where;
  EXPECT_EQ(where["scheme"], "dark");
  std::string id = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  id = id.substr(0, id.find('\n'));
  xdotool(x.display(), {"mousemove", "--window", id, std::to_string(where["x"].get<int>()),
                        std::to_string(where["y"].get<int>()), "click", "1"});
  // The list is a popup window of its own.
  std::string list = test::popup(x.display(), id);
  ASSERT_FALSE(list.empty()) << "the channel's list opened";
  // Light text on a dark ground, like the dialog under it; the light theme's list is near white.
  EXPECT_LT(brightness(x.display(), list), 100);
  EXPECT_LT(brightness(x.display(), id), 100);
  // The list holds the input while it is open: the launcher closes all the same.
  EXPECT_EQ(window.close(), 0) << window.err();
}

TEST(Window, TabReachesEveryControlInReadingOrderAndTheSettingsKeepTheFocus) {
  test::Xvfb x;
  test::TempDir dir;
  // The page tells the test the controls of its settings once they are all shown, and records
  // where the focus goes.
  Window window(dir, x.display(), R"JS(
    const $ = (id) => document.getElementById(id);
    const until = async (what) => { while (!what()) await new Promise((done) => setTimeout(done, 20)); };
    // The launcher's own check disables its button until it ends, which under load may be after
    // the game's check.
    await until(() => !$("options").disabled && !$("analytics").hidden && !$("launcherButton").disabled &&
                      $("status").textContent === "Не удалось проверить версию");
    const shown = (root) => [...root.querySelectorAll("button, select, input")]
      .filter((control) => !control.disabled && !control.closest("[hidden]"))
      .map((control) => control.id);
    const settings = shown($("settings"));
    const page = shown(document.body).filter((id) => !$(id).closest("dialog"));
    const log = [];
    document.addEventListener("focusin", (event) => log.push(event.target.id || event.target.localName));
    await voskelin.invoke("action", { op: "mark " + settings.join(" "), channel: "stable" }).catch(() => {});
    const expected = [...page.slice(0, 2), ...settings, settings[0], settings.at(-1), "options", page[2]];
    await until(() => log.length >= expected.length);
    return { log, expected, page, open: $("settings").open, check: localStorage.getItem("check") };
  )JS");
  json::Value mark = window.await("reply", 1, [](auto& r) { return r["op"].template get<std::string>().starts_with("mark "); });
  std::vector<std::string> settings;
  std::istringstream names(mark["op"].get<std::string>().substr(5));
  for (std::string name; names >> name;) settings.push_back(name);
  auto at = std::find(settings.begin(), settings.end(), "auto");
  ASSERT_NE(at, settings.end()) << mark;
  auto to_auto = static_cast<std::size_t>(at - settings.begin());

  // Tab to the settings button and open it with Enter; Tab round its controls, ticking off
  // "auto" with Space on the way, one Tab past the last, back with Shift+Tab, close with Escape,
  // and Tab on from where the focus was.
  std::vector<std::string> keys = {"key", "--delay", "60", "Tab", "Tab", "Return"};
  for (std::size_t i = 1; i <= settings.size(); ++i) {
    keys.push_back("Tab");
    if (i == to_auto) keys.push_back("space");
  }
  for (const char* key : {"shift+Tab", "Escape", "Tab"}) keys.push_back(key);
  std::string id = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  id = id.substr(0, id.find('\n'));
  xdotool(x.display(), {"windowfocus", "--sync", id});
  xdotool(x.display(), keys);

  json::Value out = window.await("script");
  EXPECT_EQ(out["log"], out["expected"]) << out;
  EXPECT_EQ(out["page"], json::Value({"site", "options", "news", "refresh", "action"})) << "the page's own order";
  EXPECT_EQ(out["open"], false);
  EXPECT_EQ(out["check"], "no") << "Space ticked the box off";
  EXPECT_EQ(window.close(), 0) << window.err();
}

TEST(Window, BridgeAcceptsOnlyActionWithStringArguments) {
  test::Xvfb x;
  test::TempDir dir;
  write_file(dir / "xdg" / "com.tarvex.voskelin.launcher" / "games" / "beta" / "state.json", "{\"current\":");
  auto state_error = State::load(dir / "xdg" / "com.tarvex.voskelin.launcher" / "games" / "beta");
  ASSERT_FALSE(state_error);
  Window window(dir, x.display(), R"JS(
    const out = {};
    const call = async (name, command, args) => {
      try { out[name] = { value: await voskelin.invoke(command, args) }; }
      catch (error) { out[name] = { error: (typeof error) + ":" + error }; }
    };
    await call("other", "play", { op: "local", channel: "stable" });
    await call("no args", "action");
    await call("pause without channel", "action", { op: "pause" });
    await call("number op", "action", { op: 7, channel: "stable" });
    await call("pause", "action", { op: "pause", channel: "Stable" });
    await call("capital channel", "action", { op: "local", channel: "Stable" });
    await call("unknown", "action", { op: "nosuch", channel: "stable" });
    await call("damaged", "action", { op: "local", channel: "beta" });
    try { eval("1"); out.eval = "allowed"; } catch (error) { out.eval = error.name; }
    out.popup = window.open("app://main/index.html") === null;
    location.href = "http://127.0.0.1:9/";
    await new Promise((done) => setTimeout(done, 500));
    out.href = location.href;
    return out;
  )JS");

  json::Value out = window.await("script");
  const std::pair<const char*, json::Value> expected[] = {
      {"other", {{"error", "string:command \"play\" not found"}}},
      {"no args", {{"error", "string:invalid arguments for command \"action\": missing key \"op\""}}},
      {"pause without channel",
       {{"error", "string:invalid arguments for command \"action\": missing key \"channel\""}}},
      {"number op",
       {{"error", "string:invalid arguments for command \"action\": \"op\" must be a string, found number"}}},
      {"pause", {{"value", nullptr}}},
      {"capital channel", {{"error", "string:Неизвестный канал"}}},
      {"unknown", {{"error", "string:Неизвестная команда"}}},
      {"damaged", {{"error", "string:" + state_error.error().text()}}},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(out[name], value) << name;
  EXPECT_EQ(out["eval"], "EvalError") << "the content security policy applies";
  EXPECT_EQ(out["popup"], true) << "no new windows";
  EXPECT_EQ(out["href"], "app://main/index.html") << "the view stays on its own pages";

  // Only the calls that reached `work` were answered from the pool: the page's own start-up
  // calls and the three above. Refused calls and "pause" never got there.
  const std::set<std::string> page_start = {"local stable", "check stable", "launcher_check stable",
                                            "stats_status stable", "stats_open stable"};
  std::vector<std::string> ran;
  for (const auto& line : window.lines()) {
    if (!line.contains("reply")) continue;
    std::string call = line["reply"]["op"].get<std::string>() + " " + line["reply"]["channel"].get<std::string>();
    if (!page_start.contains(call)) ran.push_back(call);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"local Stable", "nosuch stable", "local beta"}));
  EXPECT_EQ(window.close(), 0) << window.err();
}

// The web engine's processes of the launcher (page, network), found among its children.
std::map<std::string, int> engine_processes(int launcher) {
  std::map<std::string, int> out;
  std::ifstream in("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
  for (int child; in >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKit")) out[name] = child;
  }
  return out;
}

std::optional<int> web_process(int launcher) {
  auto engine = engine_processes(launcher);
  auto found = engine.find("WebKitWebProces");
  if (found == engine.end()) return std::nullopt;
  return found->second;
}

// Whether the process has ended: gone, or not yet reaped by whoever inherited it.
bool ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(Window, LocalStorageSurvivesARestart) {
  test::Xvfb x;
  test::TempDir dir;
  {
    Window first(dir, x.display(), R"JS(
      const before = localStorage.getItem("channel");
      localStorage.setItem("channel", "beta");
      return before;
    )JS");
    EXPECT_EQ(first.await("script"), nullptr) << first.err();
    auto engine = engine_processes(first.process().pid());
    EXPECT_TRUE(engine.contains("WebKitWebProces") && engine.contains("WebKitNetworkPr")) << engine.size();
    EXPECT_EQ(first.close(), 0) << first.err();
    // The write is on disk when the launcher ends: the engine's page and network processes,
    // which carry it there, ended before the launcher did.
    for (const auto& [name, pid] : engine) EXPECT_TRUE(ended(pid)) << name;
  }
  fs::remove(dir / "probe");
  Window second(dir, x.display(), R"JS(return localStorage.getItem("channel");)JS");
  EXPECT_EQ(second.await("script"), "beta") << second.err();
  // The page reads its channel from there.
  EXPECT_EQ(second.await("reply")["channel"], "beta") << test::read_file(dir / "probe");
  EXPECT_TRUE(fs::is_directory(dir / "xdg" / "com.tarvex.voskelin.launcher" / "webview"));
  EXPECT_EQ(second.close(), 0) << second.err();
}

// The window opens at the size the player left it at, within the screen (the private X server's
// is 1280 x 800), and maximised again when it was.
TEST(Window, TheSizeThePlayerLeavesIsKeptForTheNextStart) {
  test::Xvfb x;
  test::TempDir dir;
  const fs::path kept = dir / "xdg" / "com.tarvex.voskelin.launcher" / "window.json";
  auto geometry = [&](const std::string& id) {
    std::string out = xdotool(x.display(), {"getwindowgeometry", id});
    auto at = out.find("Geometry: ");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
  };
  auto window_id = [&] {
    std::string id = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
    return id.substr(0, id.find('\n'));
  };
  {
    Window first(dir, x.display(), R"JS(
      while (innerWidth !== 900 || innerHeight !== 600) await new Promise((done) => setTimeout(done, 20));
      return true;
    )JS");
    first.await("loaded");
    xdotool(x.display(), {"windowsize", window_id(), "900", "600"});
    EXPECT_EQ(first.await("script"), true);
    EXPECT_EQ(first.close(), 0) << first.err();
  }
  EXPECT_EQ(test::read_file(kept), "{\"width\":900,\"height\":600,\"maximized\":false}\n");
  struct Case {
    const char* name;
    std::string file;
    const char* geometry;
    bool maximized;
  };
  const Case cases[] = {
      {"as left", test::read_file(kept), "900x600", false},
      {"larger than the screen", R"({"width":3000,"height":2000,"maximized":false})", "1280x800", false},
      {"below the minimum", R"({"width":300,"height":200,"maximized":false})", "760x550", false},
      {"damaged", R"({"width":900)", "1040x680", false},
      {"maximised", R"({"width":900,"height":600,"maximized":true})", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kept, c.file);
    fs::remove(dir / "probe");
    Window window(dir, x.display());
    window.await("loaded");
    std::string id = window_id();
    if (c.geometry) {
      EXPECT_EQ(geometry(id), c.geometry);
    }
    EXPECT_EQ(xprop(x.display(), id, {"_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos,
              c.maximized);
    EXPECT_EQ(window.close(), 0) << window.err();
  }
  // Maximised it stays, and comes back to the size it had before.
  EXPECT_EQ(test::read_file(kept), "{\"width\":900,\"height\":600,\"maximized\":true}\n");
}

TEST(Window, OperationsRunSideBySideAndEventsReachThePage) {
  test::Xvfb x;
  test::TempDir dir;
  // The host's URL handler answers only when three calls wait in it at the same time.
  Window window(dir, x.display(), R"JS(
    const heard = [];
    const stop = voskelin.listen("opened", (payload) => heard.push(payload.url));
    const sites = [1, 2, 3].map(() => voskelin.invoke("action", { op: "site", channel: "stable" }));
    const pause = await voskelin.invoke("action", { op: "pause", channel: "" });
    const replies = await Promise.all(sites);
    stop();
    return { pause, replies: replies.map((r) => r.launcher), heard };
  )JS",
                {VK_SHELL_HOST});
  json::Value out = window.await("script");
  EXPECT_EQ(out["pause"], nullptr);
  EXPECT_EQ(out["replies"], json::Value({"0.1.2", "0.1.2", "0.1.2"})) << out;
  EXPECT_EQ(out["heard"], json::Value({"https://voskelin.example/", "https://voskelin.example/",
                                       "https://voskelin.example/"}))
      << "each event arrives before the reply of its operation";
  EXPECT_EQ(window.close(), 0) << window.err();
}

TEST(Window, ClosesWhileAnOperationStillRuns) {
  test::Xvfb x;
  test::TempDir dir;
  // The host's "news" never ends: the window must not wait for it.
  Window window(dir, x.display(), R"JS(
    await new Promise((held) => {
      voskelin.listen("held", held);
      voskelin.invoke("action", { op: "news", channel: "stable" });
    });
    return "held";
  )JS",
                {VK_SHELL_HOST});
  EXPECT_EQ(window.await("script"), "held");
  EXPECT_EQ(window.close(), 0) << window.err();
}

TEST(Window, WithoutADisplayTheLauncherEndsWith101) {
  test::TempDir dir;
  test::Launch launch;
  launch.argv = {VK_LAUNCHER};
  launch.env = Window::environment(dir, "");
  launch.env["DISPLAY"] = std::nullopt;
  auto done = test::run(launch);
  EXPECT_EQ(done.status, 101);
  std::string prefix = "Не удалось открыть лаунчер: ";
  EXPECT_EQ(done.err.substr(0, prefix.size()), prefix) << done.err;
  EXPECT_GT(done.err.size(), prefix.size() + 1) << "the shell's description follows";
  EXPECT_FALSE(fs::exists(dir / "xdg")) << "nothing written";
}

TEST(Window, WhenTheWebEngineDiesTheLauncherEndsWith101) {
  test::Xvfb x;
  test::TempDir dir;
  Window window(dir, x.display());
  window.await("loaded");
  auto engine = web_process(window.process().pid());
  ASSERT_TRUE(engine);
  ::kill(*engine, SIGKILL);
  EXPECT_EQ(window.process().wait(kPatience), 101);
  EXPECT_EQ(window.err(), "Не удалось открыть лаунчер: the web engine's process crashed\n");
}

// The process ids of the children of process `pid`.
std::string children_of(int pid) {
  return test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

TEST(Window, TheInstalledLauncherHandsOffToAStoredNewerBuild) {
  test::Xvfb x;
  test::TempDir dir;
  const fs::path data = dir / "xdg" / "com.tarvex.voskelin.launcher";
  // The publisher ships the newer build; the installed launcher's own update stores it.
  auto made = test::run({VK_RELEASE_TOOL, "launcher", "--key", VK_TEST_LAUNCHER_KEY, "--version", "0.2.0",
                         VK_TEST_LAUNCHER_NEXT, (dir / "host").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  {
    test::ReleaseServer server(dir / "host", "/download");
    auto stored = test::run({VK_TEST_CTL, data.string(), server.url() + "/updates", VK_TEST_LAUNCHER_PUBLIC,
                             "launcher_update"});
    ASSERT_EQ(stored.out, "{\"current\":\"0.1.2\",\"ready\":true,\"version\":\"0.2.0\"}\n") << stored.err;
  }

  // The installed copy opens no window of its own: the one window is its child's, version 0.2.0.
  Window installed(dir, x.display(), "", {VK_TEST_LAUNCHER});
  json::Value reply = installed.await("reply");
  EXPECT_EQ(reply["value"]["launcher"], "0.2.0") << reply;
  std::string id = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Воскелин$"});
  ASSERT_EQ(std::count(id.begin(), id.end(), '\n'), 1) << id;
  id.pop_back();
  std::string child = children_of(installed.process().pid());
  ASSERT_EQ(std::count(child.begin(), child.end(), ' '), 1) << "one child: " << child;
  child.pop_back();
  EXPECT_EQ(xprop(x.display(), id, {"_NET_WM_PID"}), "_NET_WM_PID(CARDINAL) = " + child + "\n");
  ASSERT_EQ(::kill(std::stoi(child), SIGTERM), 0);
  EXPECT_EQ(installed.process().wait(kPatience), 0) << installed.err();
  EXPECT_EQ(test::entries(data / "launcher"), (std::vector<std::string>{"launcher.bundle", "update.lock"}));

  // Started as a hand-off child, the installed copy opens its own window at once: 0.1.2.
  fs::remove(dir / "probe");
  Window direct(dir, x.display(), "", {VK_TEST_LAUNCHER}, {{"VOSKELIN_LAUNCHER_CHILD", "1"}});
  reply = direct.await("reply");
  EXPECT_EQ(reply["value"]["launcher"], "0.1.2") << reply;
  EXPECT_EQ(direct.close(), 0) << direct.err();
}

}  // namespace
}  // namespace vk
