// One packaged version to the next: scripts/install puts the build into a temporary prefix,
// scripts/package makes the signed archive and feed entry of the next version (keys made here),
// the loopback feed serves them, and a process that stands in for the running application installs
// the update and execs into it. The new executable (the real one, in desktop mode, without a
// display) starts; with no window to show, it keeps the previous directory beside it. A prefix
// shared with the user's files is refused by scripts/install, and an update of an application
// installed into one anyway is refused with every file left in place.
#include <gtest/gtest.h>

#include <map>

#include "desktop_update/commands.h"
#include "desktop_update/desktop_update.h"
#include "desktop_update/install_manifest.h"
#include "desktop_update/updater.h"
#include "records/diagnostics.h"
#include "support/test_support.h"
#include "tray/status_summary.h"
#include "support/update_fixtures.h"
#include "update_signer.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class PackagedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(build / "libqen-tavik-desktop.so")) GTEST_SKIP() << "this build has no desktop library";
#if defined(__SANITIZE_ADDRESS__)
    // Packing, verifying and unpacking the sanitizer build's 150 MB library takes minutes on a small
    // machine; the release build runs this case, and the updater's own cases run here.
    GTEST_SKIP() << "run by the release build";
#endif
    server = std::make_unique<testing::UpdateFeedServer>(home.path() / "feed");
    if (!server->running()) GTEST_SKIP() << "the loopback HTTPS feed did not start";
    base_env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "share").string(),
                "XDG_RUNTIME_DIR=" + home.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  }

  testing::ProcessResult install(const fs::path& prefix) {
    return testing::run_process({"/bin/bash", (testing::source_dir() / "scripts/install").string(), prefix.string()},
                                "", base_env, 120000);
  }
  // The next version, packaged and signed with a key made now, on the feed.
  void package_next_version() {
    testing::write_file(home.path() / "signing.key", keys.secret_line + "\n");
    std::vector<std::string> env = base_env;
    env.push_back("TAVIK_UPDATE_SIGNING_KEY_FILE=" + (home.path() / "signing.key").string());
    auto packaged = testing::run_process({"/bin/bash", (testing::source_dir() / "scripts/package").string(), "--build",
                                          build.string(), "--out", (server->root() / "artifacts").string(),
                                          "--version", "99.0.0", "--base-url", server->origin() + "/artifacts"},
                                         "", env, 120000);
    ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
    fs::copy_file(server->root() / "artifacts/latest.json", server->root() / "feed-stable.json");
  }
  // The running application (the stand-in) installs the update into `prefix` and restarts into it.
  testing::ProcessResult update(const fs::path& prefix, std::optional<fs::path> data = std::nullopt) {
    std::vector<std::string> env = base_env;
    env.push_back("CURL_CA_BUNDLE=" + server->ca_file().string());
    return testing::run_process({(build / "tests/desktop_update_restart_probe").string(), server->stable_feed_url(),
                                 signer::base64(keys.public_file), prefix.string(), data.value_or(data_dir()).string()},
                                "", env, 60000);
  }
  fs::path data_dir() const { return home.path() / "data"; }
  // Where the installed application keeps its data under base_env.
  fs::path app_data_dir() const { return home.path() / "share" / kBundleIdentifier; }
  std::string diagnostic_log() {
    AppHandle app;
    app.data_dir = data_dir();
    auto path = diagnostic_log_path(app);
    return path && fs::exists(*path) ? testing::read_file(*path) : "";
  }
  std::vector<std::string> siblings(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void expect_update_undone(const std::string& companion, const std::string& reason);

  const fs::path build = testing::build_dir();
  TempDir home;
  std::unique_ptr<testing::UpdateFeedServer> server;
  std::vector<std::string> base_env;
  signer::KeyPair keys = signer::generate_key_pair();
};

TEST_F(PackagedUpdate, InstallsTheNextPackagedVersionAndRestartsIntoIt) {
  const fs::path prefix = home.path() / "opt" / "qen-tavik-desktop";

  // The current version, installed for this user, with its manifest and one valid launcher entry.
  auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  ASSERT_TRUE(fs::exists(prefix / "qen-tavik-desktop"));
  ASSERT_TRUE(fs::exists(prefix / "libqen-tavik-desktop.so"));
  ASSERT_TRUE(fs::exists(prefix / "libexec/qen-tavik-desktop-gui"));
  ASSERT_TRUE(check_application_folder(prefix).has_value()) << check_application_folder(prefix).error();
  const fs::path entry_file = home.path() / "share/applications/qen-tavik-desktop.desktop";
  const std::string entry = testing::read_file(entry_file);
  // A path that needs no quoting stands bare, so every opener splits the line alike.
  EXPECT_NE(entry.find("\nExec=" + prefix.string() + "/qen-tavik-desktop %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/qen-tavik-desktop;"), std::string::npos);
  auto valid = testing::run_process({"/usr/bin/desktop-file-validate", entry_file.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("error"), std::string::npos) << valid.out;
  int entries = 0;
  for (const auto& e : fs::directory_iterator(home.path() / "share/applications")) entries += e.path().extension() == ".desktop";
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(fs::exists(home.path() / "share/icons/hicolor/1024x1024/apps/qen-tavik-desktop.png"));
  // Installing again over our own install leaves exactly one install.
  auto again = install(prefix);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(check_application_folder(prefix).has_value()) << check_application_folder(prefix).error();

  package_next_version();
  auto run = update(prefix);
  EXPECT_NE(run.err.find("probe: restarting into"), std::string::npos) << run.err;
  // The new executable ran in desktop mode (no display here, so it stops at start-up) ...
  EXPECT_NE(run.err.find("QEN Tavik Desktop"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("could not be started"), std::string::npos) << run.err;
  // The new front reached its companion, which took the front's path over.
  EXPECT_EQ(run.err.find("libexec/qen-tavik-desktop-gui"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("this program is started by"), std::string::npos) << run.err;
  // ... the new version is in place, complete, and replaceable by the next update ...
  EXPECT_TRUE(fs::exists(prefix / "qen-tavik-desktop"));
  EXPECT_TRUE(fs::exists(prefix / "libqen-tavik-desktop.so"));
  EXPECT_TRUE(fs::exists(prefix / "libexec/qen-tavik-desktop-gui"));
  EXPECT_TRUE(check_application_folder(prefix).has_value()) << check_application_folder(prefix).error();
  // ... and since it never got as far as its window, the previous version is still beside it.
  const auto names = siblings(prefix);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".qen-tavik-desktop.previous-")) << names[0];
  EXPECT_EQ(names[1], "qen-tavik-desktop");
  EXPECT_TRUE(check_application_folder(prefix.parent_path() / names[0]).has_value());
}

// ELF section names of a file, one per line of readelf's table.
std::string section_table(const fs::path& file) {
  auto sections = testing::run_process({"/usr/bin/readelf", "-S", "-W", file.string()});
  EXPECT_EQ(sections.exit_code, 0) << file << sections.err;
  return sections.out;
}

// Into a prefix holding a space, "&" and "|": the programs go in without their debug information
// (which stays in the build), the manifest lists exactly what is there, and the launcher entry
// names the installed front, quoted. Prefixes the install or a desktop's launcher cannot carry
// ("%" among them: launchers look the program up before undoing its escape) are refused, saying
// so, before anything is written.
TEST_F(PackagedUpdate, InstallsStrippedIntoAPrefixHoldingSpacesAndShellCharacters) {
  ASSERT_NE(section_table(build / "libqen-tavik-desktop.so").find(".debug_info"), std::string::npos)
      << "the release build keeps its debug information";
  const fs::path prefix = home.path() / "opt" / "Tavik & Co | local";
  auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_TRUE(check_application_folder(prefix).has_value()) << check_application_folder(prefix).error();
  for (const char* program : {"qen-tavik-desktop", "libexec/qen-tavik-desktop-gui", "libqen-tavik-desktop.so"}) {
    EXPECT_EQ(section_table(prefix / program).find(".debug_"), std::string::npos) << program;
  }
  const fs::path entry_file = home.path() / "share/applications/qen-tavik-desktop.desktop";
  const std::string entry = testing::read_file(entry_file);
  EXPECT_NE(entry.find("\nExec=\"" + (home.path() / "opt").string() + "/Tavik & Co | local/qen-tavik-desktop\" %u\n"),
            std::string::npos) << entry;
  auto valid = testing::run_process({"/usr/bin/desktop-file-validate", entry_file.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  for (const std::string name : {"with \"quotes\"", "with $HOME", "with \\", "with ; list", "100% local", "with\nline"}) {
    const fs::path refused_prefix = home.path() / "refused" / name;
    auto refused = install(refused_prefix);
    EXPECT_EQ(refused.exit_code, 2) << name << refused.err;
    EXPECT_NE(refused.err.find("the prefix may not contain"), std::string::npos) << name << refused.err;
    EXPECT_FALSE(fs::exists(home.path() / "refused")) << name;
  }
}

TEST_F(PackagedUpdate, ASharedPrefixIsRefusedAndEveryUserFileStays) {
  const fs::path shared = home.path() / ".local";
  const std::vector<std::pair<std::string, std::string>> user_files = {
      {"bin/their-tool", "#!/bin/sh\necho mine\n"},
      {"notes.txt", "a file of the user's beside the application"},
      {"share/org.qen.tavik.desktop/desktop-update-state.json", "{\"schema\":\"x\"}"},
  };
  for (const auto& [path, text] : user_files) testing::write_file(shared / path, text);

  // scripts/install refuses the shared folder and names a safe one.
  auto refused = install(shared);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find(".local/opt/qen-tavik-desktop"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(shared / "qen-tavik-desktop"));

  // Installed there anyway by hand (cmake --install carries the manifest too), then updated.
  auto by_hand = testing::run_process({"/usr/bin/cmake", "--install", build.string(), "--prefix", shared.string()}, "",
                                      base_env, 120000);
  ASSERT_EQ(by_hand.exit_code, 0) << by_hand.err;
  ASSERT_TRUE(read_install_manifest(shared).has_value());
  const std::string executable = testing::read_file(shared / "qen-tavik-desktop");
  package_next_version();
  auto run = update(shared);
  EXPECT_NE(run.err.find("probe: install failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("restarting into"), std::string::npos) << run.err;
  EXPECT_NE(diagnostic_log().find("which the install did not put there"), std::string::npos) << diagnostic_log();

  // Every file is where it was: the user's, and the running application's.
  for (const auto& [path, text] : user_files) EXPECT_EQ(testing::read_file(shared / path), text) << path;
  EXPECT_EQ(testing::read_file(shared / "qen-tavik-desktop"), executable);
  for (const auto& name : siblings(shared)) EXPECT_EQ(name.find("..local."), std::string::npos) << "left behind: " << name;
}

// Every file and link of a folder with what it holds, for a byte-for-byte comparison.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string relative = e.path().lexically_relative(folder).string();
    if (e.is_symlink()) {
      files[relative] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[relative] = testing::read_file(e.path());
    }
  }
  return files;
}

// The next version's build with `companion` in place of its own: the update installs and
// restarts into it, its front finds it does not come up, puts the previous version back and
// starts that, which logs `reason`, shows the failed install and never offers that version again.
void PackagedUpdate::expect_update_undone(const std::string& companion, const std::string& reason) {
  const fs::path prefix = home.path() / "opt" / "qen-tavik-desktop";
  auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto before = contents_of(prefix);

  const fs::path stage = home.path() / "stage";
  auto staged = testing::run_process({"/usr/bin/cmake", "--install", build.string(), "--prefix", stage.string()}, "",
                                     base_env, 120000);
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  testing::write_file(stage / "libexec/qen-tavik-desktop-gui", companion, 0755);
  std::vector<testing::TarEntry> entries;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    const std::string name = "./" + e.path().lexically_relative(stage).string();
    if (name == std::string("./") + kInstallManifestPath) continue;
    if (e.is_symlink()) {
      entries.push_back({name, '2', "", 0777, fs::read_symlink(e.path()).string()});
    } else if (e.is_directory()) {
      entries.push_back({name + "/", '5', "", 0755, ""});
    } else {
      const bool executable = (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries.push_back({name, '0', testing::read_file(e.path()), executable ? 0755u : 0644u, ""});
    }
  }
  const std::string archive = testing::make_tar_gz(testing::with_install_manifest(entries));
  server->put_artifact("broken.tar.gz", archive);
  server->publish("stable", "99.0.0", "broken.tar.gz", signer::base64(*signer::sign(keys.secret_line, archive, "file:t")),
                  desktop_platform_key());

  // The stand-in keeps its state where the installed application does, so both read one file.
  auto run = update(prefix, app_data_dir());
  EXPECT_NE(run.err.find("probe: restarting into"), std::string::npos) << run.err;
  // The previous version ran again (here without a display, so it stops at start-up) ...
  EXPECT_NE(run.err.find("No graphical display could be opened"), std::string::npos) << run.err;
  // ... from its own folder, byte for byte as it was installed ...
  EXPECT_EQ(contents_of(prefix), before);
  EXPECT_FALSE(fs::exists(start_record_path(prefix.string())));
  // ... and it logged the undone update with the reason.
  std::string logged;
  for (const auto& e : fs::recursive_directory_iterator(home.path() / "share")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") logged += testing::read_file(e.path());
  }
  EXPECT_NE(logged.find("The update was undone: " + reason), std::string::npos) << logged;
  EXPECT_NE(logged.find(kInstallFailedMessage), std::string::npos) << logged;

  // The previous version, up again with the same feed, never offers 99.0.0 again: not to the
  // update screen's check, not through the tray's item, not in the state file, over several
  // checks, and not when that version is signed anew. Only a newer version is offered.
  MapEnvironment env;
  env.set("HOME", home.path().string());
  env.set("CURL_CA_BUNDLE", server->ca_file().string());
  DesktopUpdateServices s;
  s.app.version = TAVIK_APP_VERSION;
  s.app.data_dir = app_data_dir();
  s.app.env = &env;
  s.app.executable = prefix / "qen-tavik-desktop";
  s.controller = std::make_shared<DesktopUpdateController>(s.app.version);
  s.coordinator = std::make_shared<UpdateCoordinator>();
  s.http = std::make_shared<CurlHttpsClient>(env);
  s.workers = std::make_shared<DesktopUpdateWorkers>();
  s.stable_feed_url = server->stable_feed_url();
  s.public_key = signer::base64(keys.public_file);
  s.timing.ready_wait = std::chrono::milliseconds(0);
  int notified = 0;
  s.notify = [&](const TrayNotification&) { ++notified; };
  publish_undone_desktop_update(s);
  const auto not_offered = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto reply = desktop_check_self_update(s);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["phase"], "failed");
    EXPECT_EQ((*reply)["message"], kInstallFailedMessage);
    EXPECT_EQ(tray_update_label(false, s.controller->status().phase).first, "Check for Updates\u2026");
    EXPECT_FALSE(announce_desktop_update_ready(s, {}));
    s.workers->join_all();
    EXPECT_NE(s.controller->status().phase, "installing");
    const auto state = load_desktop_update_state(s.app);
    EXPECT_NE(state.last_result, std::optional<std::string>("update-available"));
    EXPECT_EQ(state.last_failed_version, std::optional<std::string>("99.0.0"));
    EXPECT_FALSE(s.coordinator->desktop_update_ready());
  };
  not_offered("the first check");
  not_offered("the next check");
  server->publish("stable", "99.0.0", "broken.tar.gz",
                  signer::base64(*signer::sign(keys.secret_line, archive, "file:signed again")), desktop_platform_key());
  not_offered("the same version signed anew");
  EXPECT_EQ(contents_of(prefix), before);
  EXPECT_EQ(notified, 0);

  server->publish("stable", "99.0.1", "broken.tar.gz", signer::base64(*signer::sign(keys.secret_line, archive, "file:t")),
                  desktop_platform_key());
  auto newer = desktop_check_self_update(s);
  ASSERT_TRUE(newer.has_value()) << newer.error();
  EXPECT_EQ((*newer)["phase"], "ready");
  EXPECT_EQ((*newer)["latestVersion"], "99.0.1");
}


// A companion that cannot start (it ends at once, as one missing a library on the user's system
// does).
TEST_F(PackagedUpdate, AnUpdateWhoseCompanionCannotStartEndsRunningThePreviousVersion) {
  expect_update_undone("#!/bin/sh\nexit 3\n", "The new version ended before its window opened.");
}

// A companion that shows its window and crashes half a second later, while it sets itself up.
TEST_F(PackagedUpdate, AnUpdateThatCrashesAfterItsWindowIsShownEndsRunningThePreviousVersion) {
  expect_update_undone("#!/bin/bash\nprintf w >&$QEN_TAVIK_DESKTOP_START_CONFIRM\nsleep 0.5\nkill -s SEGV $$\n",
                       "The new version ended before it had set itself up.");
}

}  // namespace
}  // namespace tavik
