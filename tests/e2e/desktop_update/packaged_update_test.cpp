// One packaged version to the next: scripts/install puts the build into a temporary prefix,
// scripts/package makes the signed archive and feed entry of the next version (keys made here),
// the loopback feed serves them, and a process that stands in for the running application installs
// the update and execs into it. The new executable (the real one, in desktop mode, without a
// display) removes the previous directory as soon as it runs.
#include <gtest/gtest.h>

#include "desktop_update/updater.h"
#include "support/test_support.h"
#include "support/update_fixtures.h"
#include "update_signer.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PackagedUpdate, InstallsTheNextPackagedVersionAndRestartsIntoIt) {
  const fs::path build = testing::build_dir();
  if (!fs::exists(build / "libqen-tavik-desktop.so")) GTEST_SKIP() << "this build has no desktop library";
#if defined(__SANITIZE_ADDRESS__)
  // Packing, verifying and unpacking the sanitizer build's 150 MB library takes minutes on a small
  // machine; the release build runs this case, and the updater's own cases run here.
  GTEST_SKIP() << "run by the release build";
#endif
  TempDir home;
  testing::UpdateFeedServer server(home.path() / "feed");
  if (!server.running()) GTEST_SKIP() << "the loopback HTTPS feed did not start";
  const fs::path prefix = home.path() / "opt" / "qen-tavik-desktop";
  const std::vector<std::string> base_env = {"HOME=" + home.path().string(),
                                             "XDG_DATA_HOME=" + (home.path() / "share").string(),
                                             "XDG_RUNTIME_DIR=" + home.path().string(),
                                             "PATH=/usr/local/bin:/usr/bin:/bin"};

  // The current version, installed for this user.
  auto installed = testing::run_process({"/bin/bash", (testing::source_dir() / "scripts/install").string(), prefix.string()},
                                        "", base_env, 120000);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  ASSERT_TRUE(fs::exists(prefix / "qen-tavik-desktop"));
  ASSERT_TRUE(fs::exists(prefix / "libqen-tavik-desktop.so"));
  ASSERT_TRUE(fs::exists(prefix / "libexec/qen-tavik-desktop-gui"));
  const std::string entry = testing::read_file(home.path() / "share/applications/qen-tavik-desktop.desktop");
  EXPECT_NE(entry.find("Exec=\"" + prefix.string() + "/qen-tavik-desktop\" %u"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/qen-tavik-desktop;"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / "share/icons/hicolor/1024x1024/apps/qen-tavik-desktop.png"));

  // The next version, packaged and signed with a key made now.
  const auto keys = signer::generate_key_pair();
  testing::write_file(home.path() / "signing.key", keys.secret_line + "\n");
  std::vector<std::string> package_env = base_env;
  package_env.push_back("TAVIK_UPDATE_SIGNING_KEY_FILE=" + (home.path() / "signing.key").string());
  auto packaged = testing::run_process({"/bin/bash", (testing::source_dir() / "scripts/package").string(), "--build",
                                        build.string(), "--out", (server.root() / "artifacts").string(), "--version",
                                        "99.0.0", "--base-url", server.origin() + "/artifacts"},
                                       "", package_env, 120000);
  ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
  fs::copy_file(server.root() / "artifacts/latest.json", server.root() / "feed-stable.json");

  // The running application installs it and restarts into it.
  std::vector<std::string> probe_env = base_env;
  probe_env.push_back("CURL_CA_BUNDLE=" + server.ca_file().string());
  auto run = testing::run_process({(build / "tests/desktop_update_restart_probe").string(), server.stable_feed_url(),
                                   signer::base64(keys.public_file), prefix.string(), (home.path() / "data").string()},
                                  "", probe_env, 60000);
  EXPECT_NE(run.err.find("probe: restarting into"), std::string::npos) << run.err;
  // The new executable ran in desktop mode (no display here, so it stops at start-up) ...
  EXPECT_NE(run.err.find("QEN Tavik Desktop"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("could not be started"), std::string::npos) << run.err;
  // The new front reached its companion, which took the front's path over.
  EXPECT_EQ(run.err.find("libexec/qen-tavik-desktop-gui"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("this program is started by"), std::string::npos) << run.err;
  // ... and the previous directory is gone, the new one in place.
  for (const auto& e : fs::directory_iterator(prefix.parent_path())) {
    EXPECT_EQ(e.path().filename(), "qen-tavik-desktop") << "left behind: " << e.path();
  }
  EXPECT_TRUE(fs::exists(prefix / "qen-tavik-desktop"));
  EXPECT_TRUE(fs::exists(prefix / "libqen-tavik-desktop.so"));
  EXPECT_TRUE(fs::exists(prefix / "libexec/qen-tavik-desktop-gui"));
}

}  // namespace
}  // namespace tavik
