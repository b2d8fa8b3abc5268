// The players' installer of the Windows build under Wine: a silent install and what it leaves
// (files, shortcut, uninstall entry, a launcher that runs), an upgrade over an older installer,
// a silent uninstall, the notice of a missing WebView2 runtime, and the installer and its
// programs signed with a certificate made here.
// The tests share one Wine prefix of their own, one test at a time, each starting from a clean one.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "base/config.h"
#include "tests/support/publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/wine/wine.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const std::string kUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(config::app_id);
const std::vector<std::string> kInstalled = {"WebView2Loader.LICENSE.txt", "WebView2Loader.dll", "notices.txt",
                                             "uninstall.exe",  "voskelin-ctl.exe",   "voskelin-launcher.exe"};
constexpr const char* kLauncher = "voskelin-launcher.exe";

// The installer the build made, and its version.
std::pair<fs::path, std::string> built_installer() {
  std::istringstream made(test::read_file(test::windows_program("packaging/windows/installer.txt")));
  std::string path, version;
  std::getline(made, path);
  std::getline(made, version);
  return {path, version};
}

// The build's own script that makes an installer, with other settings.
void make_installer(const std::vector<std::string>& settings) {
  std::vector<std::string> argv = {VK_CMAKE};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.push_back("-P");
  argv.push_back(test::windows_program("packaging/windows/make-installer.cmake").string());
  auto made = test::run(argv);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
}

// `c`, a character of the Basic Multilingual Plane (all that Wine's texts here hold), as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The shared prefix: programs run in it to their end, their output in files of `dir`; on the X
// server `display` when one is given (the first program of a Wine session decides its desktop).
class Prefix {
 public:
  explicit Prefix(const test::TempDir& dir, std::optional<std::string> display = std::nullopt)
      : dir_(dir), display_(std::move(display)) {
    // The first program run in it makes the prefix.
    run({"reg", "delete", kUninstallKey, "/f"});
    settle();
    for (const fs::path& gone : {installed(), local() / std::string(config::app_id), start_menu() / "Воскелин.lnk"})
      fs::remove_all(gone);
  }
  ~Prefix() { settle(); }

  test::Finished run(const std::vector<std::string>& argv) {
    test::Background program(launch(argv), dir_ / "wine.out", dir_ / "wine.err");
    test::Finished done;
    done.status = program.wait();
    done.out = test::unix_lines(test::read_file(dir_ / "wine.out"));
    done.err = test::unix_lines(test::read_file(dir_ / "wine.err"));
    return done;
  }
  // Files rather than pipes for its output: the Wine server that the first program starts would
  // hold a pipe open after the program has ended.
  test::Launch launch(const std::vector<std::string>& argv) const {
    test::Launch launch;
    launch.argv = {VK_WINE_RUN};
    launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
    launch.env = env();
    return launch;
  }
  // Returns once every program in the prefix has ended, those that others left running too.
  void settle() {
    test::Launch launch;
    launch.argv = {VK_WINE_RUN, "--wait"};
    launch.env = env();
    EXPECT_EQ(test::run(launch).status, 0);
  }

  // The user's folders, as Wine keeps them here.
  fs::path user() const {
    for (const auto& entry : fs::directory_iterator(root() / "drive_c" / "users"))
      if (entry.path().filename() != "Public") return entry.path();
    return {};
  }
  fs::path local() const { return user() / "AppData" / "Local"; }
  fs::path installed() const { return local() / "Programs" / "Voskelin"; }
  fs::path start_menu() const { return user() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"; }
  std::string windows_installed() const {
    return "C:\\users\\" + user().filename().string() + "\\AppData\\Local\\Programs\\Voskelin";
  }

  // The values of the uninstall entry, from `reg export` (UTF-16): strings unquoted, numbers as
  // "dword:…"; empty when there is no entry.
  std::map<std::string, std::string> uninstall_entry() {
    fs::remove(dir_ / "entry.reg");
    if (run({"reg", "export", kUninstallKey, test::windows_path(dir_ / "entry.reg")}).status != 0) return {};
    const std::string bytes = test::read_file(dir_ / "entry.reg");
    std::u16string wide(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    std::string text;
    for (std::size_t i = wide.starts_with(u'\xFEFF') ? 1 : 0; i < wide.size(); ++i) append_utf8(text, wide[i]);
    std::map<std::string, std::string> values;
    static const std::regex line(R"re("([^"]+)"=(?:"((?:[^"\\]|\\.)*)"|(dword:[0-9a-f]{8})))re");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      std::string value = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
      value = std::regex_replace(value, std::regex(R"(\\(.))"), "$1");
      values[(*it)[1]] = value;
    }
    return values;
  }

 private:
  fs::path root() const { return fs::path(VK_WINDOWS_BUILD) / "installer-wine"; }
  std::map<std::string, std::optional<std::string>> env() const {
    // No menu entries of the Linux desktop for the shortcuts made in the prefix.
    return {{"VOSKELIN_WINE_PREFIX", root().string()},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"VOSKELIN_LAUNCHER_CHILD", std::nullopt},
            {"DISPLAY", display_}};
  }

  const test::TempDir& dir_;
  std::optional<std::string> display_;
};

std::string dword(std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

TEST(WineInstaller, SilentInstallPutsTheLauncherItsShortcutAndItsUninstallEntry) {
  test::TempDir dir;
  Prefix wine(dir);
  const auto [installer, version] = built_installer();
  ASSERT_EQ(wine.run({installer.string(), "/S"}).status, 0);

  EXPECT_EQ(test::entries(wine.installed()), kInstalled);
  auto launched = wine.run({test::windows_path(wine.installed() / kLauncher), "--version"});
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, "voskelin-launcher " + version + "\n");

  // The shortcut names the installed launcher; the desktop one waits for the player's tick.
  const std::string shortcut = test::read_file(wine.start_menu() / "Воскелин.lnk");
  EXPECT_NE(shortcut.find(wine.windows_installed() + "\\" + kLauncher), std::string::npos);
  EXPECT_FALSE(fs::exists(wine.user() / "Desktop" / "Воскелин.lnk"));

  std::uintmax_t bytes = 0;
  for (const auto& name : kInstalled) bytes += fs::file_size(wine.installed() / name);
  const std::string place = wine.windows_installed();
  EXPECT_EQ(wine.uninstall_entry(), (std::map<std::string, std::string>{
                                        {"DisplayName", "Воскелин"},
                                        {"DisplayVersion", version},
                                        {"Publisher", "Tarvex"},
                                        {"DisplayIcon", place + "\\" + kLauncher + ",0"},
                                        {"InstallLocation", place},
                                        {"UninstallString", "\"" + place + "\\uninstall.exe\""},
                                        {"QuietUninstallString", "\"" + place + "\\uninstall.exe\" /S"},
                                        {"NoModify", dword(1)},
                                        {"NoRepair", dword(1)},
                                        {"EstimatedSize", dword(static_cast<std::uint32_t>(bytes / 1024))},
                                    }));
}

// A data folder as a player's launcher leaves it: settings and an installed game.
const test::Files kData = {{"settings.json", R"({"channel":"stable"})"},
                           {"games/stable/state.json", R"({"current":"1.0.0"})"},
                           {"games/stable/1.0.0/voskelin.exe", "game"},
                           {"launcher/keys.json", "[]"}};

void plant(const fs::path& data) {
  for (const auto& [path, bytes] : kData) test::write_file(data / path, bytes);
}

void expect_kept(const fs::path& data) {
  for (const auto& [path, bytes] : kData) {
    ASSERT_TRUE(fs::exists(data / path)) << path;
    EXPECT_EQ(test::read_file(data / path), bytes) << path;
  }
}

TEST(WineInstaller, UpgradeOverAnOlderInstallReplacesTheLauncherAndKeepsThePlayersData) {
  test::TempDir dir;
  Prefix wine(dir);
  const auto [installer, version] = built_installer();
  make_installer({"-DOUT=" + (dir / "older.exe").string(), "-DVERSION=0.0.1"});
  ASSERT_EQ(wine.run({(dir / "older.exe").string(), "/S"}).status, 0);
  EXPECT_EQ(wine.uninstall_entry()["DisplayVersion"], "0.0.1");

  const fs::path data = wine.local() / std::string(config::app_id);
  plant(data);
  // The older launcher differs from the one the newer installer brings.
  test::write_file(wine.installed() / kLauncher, "an older launcher");

  ASSERT_EQ(wine.run({installer.string(), "/S"}).status, 0);
  EXPECT_EQ(wine.uninstall_entry()["DisplayVersion"], version);
  EXPECT_EQ(test::entries(wine.installed()), kInstalled);
  EXPECT_EQ(test::read_file(wine.installed() / kLauncher),
            test::read_file(installer.string() + ".files/files/" + kLauncher));
  EXPECT_EQ(wine.run({test::windows_path(wine.installed() / kLauncher), "--version"}).out,
            "voskelin-launcher " + version + "\n");
  expect_kept(data);
}

TEST(WineInstaller, SilentUninstallRemovesTheLauncherAndItsEntriesAndKeepsTheGames) {
  test::TempDir dir;
  Prefix wine(dir);
  ASSERT_EQ(wine.run({built_installer().first.string(), "/S"}).status, 0);
  const fs::path data = wine.local() / std::string(config::app_id);
  plant(data);

  // As Windows runs it: the quiet form of the entry, whose program goes on in a copy of itself.
  const std::string quiet = wine.uninstall_entry()["QuietUninstallString"];
  ASSERT_EQ(quiet, "\"" + wine.windows_installed() + "\\uninstall.exe\" /S");
  ASSERT_EQ(wine.run({wine.windows_installed() + "\\uninstall.exe", "/S"}).status, 0);
  wine.settle();

  EXPECT_FALSE(fs::exists(wine.installed()));
  EXPECT_FALSE(fs::exists(wine.start_menu() / "Воскелин.lnk"));
  EXPECT_TRUE(wine.uninstall_entry().empty());
  expect_kept(data);
}

TEST(WineInstaller, UninstallerRemovesTheGamesOnlyWhenThePlayerTicksIt) {
  test::TempDir dir;
  test::Xvfb x;
  Prefix wine(dir, x.display());
  ASSERT_EQ(wine.run({built_installer().first.string(), "/S"}).status, 0);
  const fs::path data = wine.local() / std::string(config::app_id);
  plant(data);

  test::Background uninstaller(wine.launch({wine.windows_installed() + "\\uninstall.exe"}), dir / "uninstaller.out", dir / "uninstaller.err");
  auto xdotool = [&](std::vector<std::string> args) {
    test::Launch run;
    run.argv = {"/usr/bin/xdotool"};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = {{"DISPLAY", x.display()}};
    return test::run(run);
  };
  auto window = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Удаление Воскелин"});
  ASSERT_EQ(window.status, 0);
  ASSERT_EQ(xdotool({"windowfocus", "--sync", window.out.substr(0, window.out.find('\n'))}).status, 0);
  // Past the confirmation to the list of what goes, where the launcher is the one chosen: the
  // games below it ticked, then the button that removes.
  ASSERT_EQ(xdotool({"key", "Return", "Down", "space", "Return"}).status, 0);
  wine.settle();

  EXPECT_FALSE(fs::exists(wine.installed()));
  EXPECT_TRUE(wine.uninstall_entry().empty());
  EXPECT_FALSE(fs::exists(data / "games"));
  for (const auto& [path, bytes] : kData) {
    if (path.starts_with("games/")) continue;
    EXPECT_EQ(test::read_file(data / path), bytes) << path;
  }
}

// The text of the first message box that `trace` (Wine's "msgbox" channel) shows, as far as the
// trace goes; empty when none showed.
std::string message_box_text(const std::string& trace) {
  const std::string start = "MSGBOX_OnInit L\"";
  std::size_t at = trace.find(start);
  if (at == std::string::npos) return {};
  std::string text;
  for (std::size_t i = at + start.size(); i < trace.size() && trace[i] != '"'; ++i) {
    if (trace[i] != '\\') {
      append_utf8(text, static_cast<unsigned char>(trace[i]));
    } else if (trace[i + 1] == 'r' || trace[i + 1] == 'n') {
      append_utf8(text, trace[++i] == 'r' ? '\r' : '\n');
    } else {
      append_utf8(text, static_cast<char32_t>(std::stoul(trace.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    }
  }
  return text;
}

TEST(WineInstaller, SaysWhenTheWebView2RuntimeIsMissingBeforeItsFirstPage) {
  const std::string notice =
      "Окну лаунчера нужна среда Microsoft Edge WebView2, а на этом компьютере её нет. Её можно установить со "
      "страницы Microsoft:\r\nhttps://developer.microsoft.com/microsoft-edge/webview2/\r\n\r\nОткрыть эту страницу?";
  const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  struct Case {
    std::string key, version;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"HKCU\\Software\\" + client, "0.0.0.0", true},
      {"HKCU\\Software\\" + client, "120.0.2210.91", false},
      {"HKLM\\Software\\WOW6432Node\\" + client, "120.0.2210.91", false},
  };
  test::Xvfb x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.version);
    test::TempDir dir;
    Prefix wine(dir, x.display());
    for (const char* root : {"HKCU\\Software", "HKLM\\Software\\WOW6432Node"})
      wine.run({"reg", "delete", std::string(root) + "\\Microsoft\\EdgeUpdate", "/f"});
    if (!c.key.empty()) {
      ASSERT_EQ(wine.run({"reg", "add", c.key, "/v", "pv", "/t", "REG_SZ", "/d", c.version, "/f"}).status, 0);
    }

    test::Launch launch = wine.launch({built_installer().first.string()});
    launch.env["WINEDEBUG"] = "+msgbox";
    {
      test::Background installer(launch, dir / "installer.out", dir / "installer.err");
      // Its first window: the notice, or else the first page (both bear the installer's name).
      test::Launch search;
      search.argv = {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Установка Воскелин"};
      search.env = {{"DISPLAY", x.display()}};
      ASSERT_EQ(test::run(search).status, 0);
    }
    const std::string shown = message_box_text(test::read_file(dir / "installer.err"));
    if (c.missing) {
      // Wine's trace shows the beginning of a long text.
      EXPECT_GE(shown.size(), 80u) << shown;
      EXPECT_TRUE(notice.starts_with(shown)) << shown;
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

TEST(WineInstaller, SignedWithAGivenCertificateTheInstallerAndItsProgramsVerify) {
  test::TempDir dir;
  auto made = test::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=Voskelin test signer", "-addext", "extendedKeyUsage=codeSigning", "-addext",
                         "keyUsage=digitalSignature", "-keyout", (dir / "key.pem").string(), "-out",
                         (dir / "cert.pem").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  make_installer({"-DOUT=" + (dir / "signed.exe").string(), "-DVOSKELIN_SIGN_CERT=" + (dir / "cert.pem").string(),
                  "-DVOSKELIN_SIGN_KEY=" + (dir / "key.pem").string()});

  auto verify = [&](const fs::path& file) {
    return test::run({"/usr/bin/osslsigncode", "verify", "-ignore-cdp", "-CAfile", (dir / "cert.pem").string(), "-in", file.string()});
  };
  auto installer = verify(dir / "signed.exe");
  EXPECT_EQ(installer.status, 0) << installer.out << installer.err;
  EXPECT_NE(installer.out.find("/CN=Voskelin test signer"), std::string::npos) << installer.out;
  EXPECT_NE(installer.out.find("Timestamp is not available"), std::string::npos) << installer.out;

  Prefix wine(dir);
  ASSERT_EQ(wine.run({(dir / "signed.exe").string(), "/S"}).status, 0);
  for (const auto* program : {kLauncher, "voskelin-ctl.exe", "uninstall.exe"}) {
    auto checked = verify(wine.installed() / program);
    EXPECT_EQ(checked.status, 0) << program << ": " << checked.out << checked.err;
  }
  EXPECT_EQ(wine.run({test::windows_path(wine.installed() / kLauncher), "--version"}).status, 0);

  // A key kept encrypted, its password in a file of its own.
  test::write_file(dir / "password", "пароль ключа");
  made = test::run({"/usr/bin/openssl", "pkey", "-in", (dir / "key.pem").string(), "-aes256", "-passout",
                    "file:" + (dir / "password").string(), "-out", (dir / "encrypted.pem").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  make_installer({"-DOUT=" + (dir / "encrypted.exe").string(), "-DVOSKELIN_SIGN_CERT=" + (dir / "cert.pem").string(),
                  "-DVOSKELIN_SIGN_KEY=" + (dir / "encrypted.pem").string(),
                  "-DVOSKELIN_SIGN_PASSWORD_FILE=" + (dir / "password").string()});
  EXPECT_EQ(verify(dir / "encrypted.exe").status, 0);
}

}  // namespace
}  // namespace vk
