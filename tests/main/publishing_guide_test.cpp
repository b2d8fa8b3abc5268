// docs/publishing.md followed as a publisher would: its one-machine nginx configuration, taken
// from the page itself, serves the release and the launcher's own update to a launcher.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/nginx.h"
#include "tests/support/release_builder.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// The nginx.conf that the page's shell commands write for `home` and `port`: the here-document
// after "cat > ~/voskelin/nginx/nginx.conf <<EOF", expanded as the shell expands it.
std::string guide_configuration(const fs::path& home, int port) {
  std::string page = test::read_file(fs::path(VK_SOURCE_DIR) / "docs/publishing.md");
  const std::string start = "cat > ~/voskelin/nginx/nginx.conf <<EOF\n";
  std::size_t from = page.find(start);
  // The function returns a string, so an ASSERT, which returns nothing, cannot stand here; the
  // EXPECT records the failure and the next line leaves before `from` is used as a position.
  EXPECT_NE(from, std::string::npos) << "the page writes no nginx.conf";
  if (from == std::string::npos) return "";
  from += start.size();
  // The + 1 keeps the newline that ends the last line of the configuration, while the EOF line
  // itself stays out.
  std::string body = page.substr(from, page.find("\nEOF\n", from) - from + 1);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // In an unquoted here-document a backslash before a dollar sign or another backslash is
    // dropped and the character after it stands for itself. Stepping over both characters matters:
    // `\$HOME` comes out as `$HOME`, since the next round starts at the H and no longer sees the
    // name to expand.
    if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == '$' || body[i + 1] == '\\')) {
      out += body[++i];
    } else if (body.compare(i, 5, "$HOME") == 0) {
      out += home.string();
      // Four here and one from the loop's own step pass the five characters of `$HOME`.
      i += 4;
    } else {
      out += body[i];
    }
  }
  // The page has a fixed port; the test puts in the one it was given, so that it does not depend
  // on 8080 being free.
  const std::string listen = "127.0.0.1:8080";
  std::size_t at = out.find(listen);
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) out.replace(at, listen.size(), "127.0.0.1:" + std::to_string(port));
  return out;
}

TEST(PublishingGuide, OneMachineServesTheReleaseAndTheLaunchersOwnUpdate) {
  if (test::Nginx::path().empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir home;
  const fs::path voskelin = home / "voskelin";
  auto tool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VK_RELEASE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv);
  };
  // nginx does not create the folder of a log file, so it has to be there before the start. The
  // call also makes `voskelin` itself, where the keys are written next.
  fs::create_directories(voskelin / "nginx/logs");
  auto key = tool({"keygen", "--out", (voskelin / "release.key").string(), "--public-out",
                   (voskelin / "release.pub").string()});
  ASSERT_EQ(key.status, 0) << key.err;
  // The tools below take the key as an argument, so just its 64 characters are kept, without a
  // line end that may follow them.
  const std::string public_hex = test::read_file(voskelin / "release.pub").substr(0, 64);
  test::make_game(home / "builds/1.0.0", {{"voskelin.x86_64", "#!/bin/sh\n"}, {"data/a.pak", "level one"}});
  auto published = tool({"publish", "--key", (voskelin / "release.key").string(), "--platform", "linux",
                         "--channel", "stable", "--version", "1.0.0", "--title", "Первый выпуск",
                         (home / "builds/1.0.0").string(), (voskelin / "pub").string()});
  ASSERT_EQ(published.status, 0) << published.err;
  // The version published is the one the launcher reports as its own, so the `launcher_check`
  // below finds 0.1.2 on both sides and has nothing ready.
  auto launcher = tool({"launcher", "--key", (voskelin / "release.key").string(), "--version", "0.1.2",
                        VK_TEST_LAUNCHER, (voskelin / "download").string()});
  ASSERT_EQ(launcher.status, 0) << launcher.err;

  test::Nginx nginx(voskelin / "nginx", [&](int port) { return guide_configuration(home.path(), port); });
  ASSERT_TRUE(nginx.ready()) << nginx.errors();
  auto ctl = [&](const char* op) {
    return test::run({VK_TEST_CTL, (home / "data").string(), nginx.base(), public_hex, op, "stable"});
  };
  auto check = ctl("check");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find(R"("latest":"1.0.0","title":"Первый выпуск")"), std::string::npos) << check.out;
  auto own = ctl("launcher_check");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "{\"current\":\"0.1.2\",\"ready\":false,\"version\":\"0.1.2\"}\n");
  auto apply = ctl("apply");
  EXPECT_EQ(apply.status, 0) << apply.err;

  // Caches on the way keep the objects for ever and ask again for everything else.
  httplib::Client cached("127.0.0.1", nginx.port());
  // Any object will do, so the first one the folder lists is taken. This has to come before the
  // temporary file is written below, or that one could be picked.
  const std::string object = fs::directory_iterator(voskelin / "pub/objects")->path().filename().string();
  // An object may be kept for 31536000 seconds, which is 365 days of 86400 seconds, without asking
  // again. The signed documents have no version in their names, so a cache must ask the server
  // before it uses a stored copy.
  const std::pair<std::string, std::string> lifetimes[] = {
      {"/updates/objects/" + object, "public, max-age=31536000, immutable"},
      {"/updates/stable-linux.signed", "no-cache"},
      {"/download/launcher.signed", "no-cache"},
  };
  for (const auto& [path, cache] : lifetimes) {
    auto answer = cached.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->get_header_value("Cache-Control"), cache) << path;
  }

  // What is the publisher's stays with the publisher.
  test::write_file(voskelin / "pub/objects/.tmpAb12Cd", "half an object");
  httplib::Client client("127.0.0.1", nginx.port());
  // The temporary file does exist in the served folder, so its 404 has to come from the
  // configuration and not from a missing file.
  for (const char* path : {"/updates/update.lock", "/updates/objects/.tmpAb12Cd"}) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
}

}  // namespace
}  // namespace vk
