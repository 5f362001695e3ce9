// The Desktop self-update against a real loopback HTTPS feed (test CA, keys made here): checks,
// installs into a temporary application directory, and every failure leaving the running version.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop_update/commands.h"
#include "desktop_update/desktop_update.h"
#include "desktop_update/install_manifest.h"
#include "records/diagnostics.h"
#include "support/test_support.h"
#include "support/update_fixtures.h"
#include "update_signer.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;


class FailingOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (fail) return std::unexpected(std::string("The operating system could not start the default browser."));
    return {};
  }
  std::expected<void, std::string> reveal(const fs::path&) override { return {}; }
  bool fail = true;
  std::vector<std::string> opened;
};

constexpr const char* kRunning = "3.0.96";

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_diagnostic_state();
    server = std::make_unique<testing::UpdateFeedServer>(home.path() / "feed");
    if (!server->running()) GTEST_SKIP() << "the loopback HTTPS feed did not start";
    env.set("HOME", home.path().string());
    env.set("CURL_CA_BUNDLE", server->ca_file().string());
    install = home.path() / "opt" / "qen-tavik-desktop";
    fs::create_directories(install);
    testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "old version\n", 0755, ""}});
    keys = signer::generate_key_pair();

    s.app.version = kRunning;
    s.app.data_dir = home.path() / "data";
    s.app.env = &env;
    s.app.executable = install / "qen-tavik-desktop";
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    s.coordinator = coordination;
    s.sink.emit = [this](std::string_view event, const std::string& payload) {
      std::lock_guard l(mutex);
      if (event == kDesktopUpdateEvent) events.push_back(nlohmann::json::parse(payload));
    };
    s.notify = [this](const TrayNotification& n) {
      std::lock_guard l(mutex);
      notifications.push_back(n.title + "|" + n.body);
    };
    s.report_failed_install = [this](const std::optional<std::string>& latest) {
      std::lock_guard l(mutex);
      failed_sessions.push_back(latest.value_or(""));
    };
    s.restart = [this](const InstalledUpdate& installed) -> std::expected<void, std::string> {
      std::lock_guard l(mutex);
      restarts.push_back(installed);
      return {};
    };
    s.http = std::make_shared<CurlHttpsClient>(env);
    s.workers = std::make_shared<DesktopUpdateWorkers>();
    s.clock = &clock;
    s.stable_feed_url = server->stable_feed_url();
    s.public_key = signer::base64(keys.public_file);  // the build setting's form
    s.platform_key = "linux-x86_64";
  }

  std::string signature_of(const std::string& bytes, const std::string& secret) {
    return signer::base64(*signer::sign(secret, bytes, "file:test"));
  }
  void offer(const std::string& version, const std::string& bytes, std::optional<std::string> secret = {}) {
    server->put_artifact("app.tar.gz", bytes);
    server->publish("stable", version, "app.tar.gz", signature_of(bytes, secret.value_or(keys.secret_line)),
                    "linux-x86_64");
  }
  std::string good_archive(const std::string& marker = "new version\n") {
    return testing::make_tar_gz(testing::with_install_manifest(testing::application_entries(marker)));
  }
  void check() { run_desktop_update_check(s, load_desktop_update_state(s.app)); }
  void become_ready(const std::string& bytes) {
    offer("3.1.0", bytes);
    check();
    ASSERT_EQ(s.controller->status().phase, "ready");
  }
  // Applies and waits for the install thread.
  void apply() {
    ASSERT_TRUE(desktop_apply_self_update(s).has_value());
    s.workers->join_all();
  }
  std::string log() {
    auto path = diagnostic_log_path(s.app);
    return path && fs::exists(*path) ? testing::read_file(*path) : "";
  }
  std::vector<int> percents() {
    std::lock_guard l(mutex);
    std::vector<int> out;
    for (const auto& e : events) {
      if (e["phase"] == "installing" && e["percent"].is_number()) out.push_back(e["percent"].get<int>());
    }
    return out;
  }
  void expect_running_version_kept() {
    EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
    EXPECT_EQ(s.controller->status().phase, "failed");
    EXPECT_EQ(s.controller->status().message, kInstallFailedMessage);
    EXPECT_FALSE(s.controller->in_flight());
    EXPECT_FALSE(coordination->desktop_install_in_flight());
    EXPECT_FALSE(coordination->desktop_update_ready());
    EXPECT_TRUE(restarts.empty());
    ASSERT_EQ(failed_sessions.size(), 1u);
    EXPECT_EQ(failed_sessions[0], "3.1.0");
    for (const auto& entry : fs::directory_iterator(install.parent_path())) {
      EXPECT_EQ(entry.path().filename(), "qen-tavik-desktop") << "left behind: " << entry.path();
    }
  }

  TempDir home;
  std::unique_ptr<testing::UpdateFeedServer> server;
  MapEnvironment env;
  fs::path install;
  signer::KeyPair keys;
  FixedWallClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10)};
  std::shared_ptr<UpdateCoordinator> coordination = std::make_shared<UpdateCoordinator>();
  DesktopUpdateServices s;
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  std::vector<std::string> notifications;
  std::vector<std::string> failed_sessions;
  std::vector<InstalledUpdate> restarts;
};

TEST_F(SelfUpdate, NothingNewerIsIdleAndRemembered) {
  offer(kRunning, good_archive());
  check();
  const auto status = s.controller->status();
  EXPECT_EQ(status.phase, "idle");
  EXPECT_EQ(status.checked_at, "2026-12-16T10:00:00+00:00");
  EXPECT_FALSE(status.latest_version.has_value());
  const auto state = load_desktop_update_state(s.app);
  EXPECT_EQ(state.last_result, "current");
  EXPECT_EQ(state.last_checked_at, "2026-12-16T10:00:00+00:00");
  EXPECT_FALSE(coordination->desktop_update_ready());
  EXPECT_EQ(log(), "");  // no event for nothing newer
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "checking");
}

TEST_F(SelfUpdate, AnUpdateFoundTwiceIsAnnouncedOnce) {
  offer("3.1.0", good_archive());
  check();
  (void)desktop_dismiss_self_update(s);
  EXPECT_TRUE(s.controller->status().dismissed);
  check();
  const auto status = s.controller->status();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.latest_version, "3.1.0");
  EXPECT_EQ(status.message, kDesktopReadyMessage);
  EXPECT_FALSE(status.dismissed);
  EXPECT_TRUE(coordination->desktop_update_ready());
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], std::string(kDesktopReadyTitle) + "|" + kDesktopReadyBody);
  const auto state = load_desktop_update_state(s.app);
  EXPECT_EQ(state.last_result, "update-available");
  EXPECT_EQ(state.last_known_latest, "3.1.0");
  EXPECT_EQ(state.last_notified_version, "3.1.0");
  const std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(kDesktopReadyDetail), std::string::npos);

  // Nothing newer afterwards clears what was found.
  offer(kRunning, good_archive());
  check();
  EXPECT_EQ(s.controller->status().phase, "idle");
  EXPECT_FALSE(s.controller->status().latest_version.has_value());
  EXPECT_FALSE(load_desktop_update_state(s.app).last_known_latest.has_value());
  EXPECT_FALSE(coordination->desktop_update_ready());
}

TEST_F(SelfUpdate, AFailingFeedAfterReadyKeepsWhatWasFound) {
  offer("3.1.0", good_archive());
  check();
  const std::vector<std::pair<const char*, std::string>> feeds = {
      {"status 500", ""},
      {"not JSON", "{"},
      {"no platforms", R"({"version":"3.2.0"})"},
      {"plain http download", R"({"version":"3.2.0","platforms":{"linux-x86_64":{"url":"http://x/a","signature":"c2ln"}}})"},
      {"unreadable version", R"({"version":"three","platforms":{}})"},
  };
  for (const auto& [name, text] : feeds) {
    if (text.empty()) {
      server->set_feed_status("stable", 500);
    } else {
      server->set_feed_text("stable", text);
    }
    check();
    const auto status = s.controller->status();
    EXPECT_EQ(status.phase, "failed") << name;
    EXPECT_EQ(status.message, kDesktopCheckFailedMessage) << name;
    EXPECT_EQ(status.latest_version, "3.1.0") << name;
    const auto state = load_desktop_update_state(s.app);
    EXPECT_EQ(state.last_result, "failed") << name;
    EXPECT_EQ(state.last_known_latest, "3.1.0") << name;
    EXPECT_TRUE(coordination->desktop_update_ready()) << name;
  }
  EXPECT_EQ(last_support_code(), "desktop_update_check_failed");
  EXPECT_NE(log().find("status: 500"), std::string::npos);
}

// A feed whose host cannot be reached says so; a host that answers badly (above) does not.
TEST_F(SelfUpdate, AnUnreachableFeedSaysTheServerCouldNotBeReached) {
  const int port = testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port), std::string("tavik-updates.invalid")}) {
    SCOPED_TRACE(host);
    s.stable_feed_url = "https://" + host + "/api/tavik/desktop/updater/latest.json?channel=stable";
    check();
    const auto status = s.controller->status();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.message, kDesktopCheckUnreachableMessage);
    EXPECT_EQ(load_desktop_update_state(s.app).last_result, "failed");
  }
}

TEST_F(SelfUpdate, ARealInstallSwapsTheDirectoryAndRestarts) {
  become_ready(good_archive());
  apply();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
  EXPECT_EQ(restarts[0].executable, fs::weakly_canonical(install / "qen-tavik-desktop"));
  EXPECT_EQ(testing::read_file(restarts[0].previous_dir / "qen-tavik-desktop"), "old version\n");
  EXPECT_NE(log().find(kInstalledDetail), std::string::npos);
  EXPECT_FALSE(s.controller->in_flight());
  // The new version's start record was written at the swap, and is held until the restart hands
  // it on: a launch before the restart would not watch the start meant for it.
  const std::string folder = restarts[0].install_dir.string();
  EXPECT_EQ(read_start_record(folder), restarts[0].previous_dir.string());
  const UniqueFd other(::open(start_record_path(folder).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the start record is not held";
  // The new version is itself an install the next update can replace.
  EXPECT_TRUE(check_application_folder(install).has_value());
  // The previous directory stays until the new process has started; then it goes, and only our
  // own sibling ever does.
  EXPECT_TRUE(fs::exists(restarts[0].previous_dir / kInstallManifestPath));
  EXPECT_FALSE(complete_pending_desktop_update("/tmp", install));
  finish_desktop_update_after_start(s.app, install, restarts[0].previous_dir.string());
  EXPECT_FALSE(fs::exists(restarts[0].previous_dir));
}

// Only a folder that is exactly what the install wrote is replaced. A user's file beside the
// application, a shared prefix with the application's own data in it, or a build tree: the
// update is refused with the reason in the log, and every file stays as it was.
TEST_F(SelfUpdate, AFolderThatIsNotExactlyTheInstallIsNeverReplaced) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> user_files;
    bool build_tree;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a user's file beside the application", {{"thesis.tex", "years of work"}}, false, "holds thesis.tex"},
      {"a shared prefix",
       {{"share/org.qen.tavik.desktop/desktop-update-state.json", "{}"}, {"bin/other-tool", "#!/bin/sh\n"}},
       false,
       "which the install did not put there"},
      {"a build tree", {{"CMakeCache.txt", "cache"}, {"build.ninja", "rules"}}, true, "holds no install manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failed_sessions.clear();
    fs::remove_all(install);
    testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "old version\n", 0755, ""}});
    if (c.build_tree) fs::remove_all(install / "share");
    for (const auto& [path, text] : c.user_files) testing::write_file(install / path, text);
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    become_ready(good_archive());
    apply();
    expect_running_version_kept();
    for (const auto& [path, text] : c.user_files) EXPECT_EQ(testing::read_file(install / path), text) << path;
    EXPECT_NE(log().find(c.reason), std::string::npos) << log();
  }
}

// A staging folder under this process's pid, left by an earlier attempt, is in the update's way
// unless it can be told to be ours: it goes only when its owner record, read as a file, names
// this pid. A record reached through a link, one that cannot be read or one that names another
// process leaves the folder with what it holds, and the update is refused.
TEST_F(SelfUpdate, AStagingFolderInTheWayGoesOnlyWhenItsOwnerRecordNamesThisProcess) {
  const fs::path staging = update_sibling(fs::weakly_canonical(install), "staging", ::getpid());
  const auto me = read_process_identity(::getpid());
  ASSERT_TRUE(me.has_value());
  ProcessIdentity other = *me;
  other.pid = 1;
  const fs::path elsewhere = home.path() / "elsewhere" / "made";
  fs::create_directories(elsewhere.parent_path());
  struct Case {
    const char* name;
    std::function<void()> mark;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a link to a record naming this process",
       [&] {
         ASSERT_TRUE(write_owner_record(elsewhere, *me).has_value());
         fs::create_symlink(owner_record_path(elsewhere), owner_record_path(staging));
       },
       false},
      {"a record that cannot be read", [&] { testing::write_file(owner_record_path(staging), "mine, trust me\n"); },
       false},
      {"a record naming another process", [&] { ASSERT_TRUE(write_owner_record(staging, other).has_value()); }, false},
      {"a record naming this process", [&] { ASSERT_TRUE(write_owner_record(staging, *me).has_value()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(owner_record_path(staging));
    testing::write_file(staging / "notes.txt", "keep");
    c.mark();
    restarts.clear();
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    become_ready(good_archive());
    apply();
    if (c.removed) {
      EXPECT_EQ(restarts.size(), 1u);
      EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
      EXPECT_FALSE(fs::exists(owner_record_path(staging)));
    } else {
      EXPECT_TRUE(restarts.empty());
      EXPECT_EQ(testing::read_file(staging / "notes.txt"), "keep");
      EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
      EXPECT_NE(log().find("is in the way of the update"), std::string::npos) << log();
    }
  }
}

// The restart itself, through the process that stands in for the application: the new version's
// executable cannot be started (its interpreter does not exist), so the previous version is
// put back in its place and started instead.
TEST_F(SelfUpdate, ANewExecutableThatCannotStartFallsBackToThePreviousVersion) {
  const std::string previous_script = "#!/bin/sh\necho the previous version runs >&2\n";
  fs::remove_all(install);
  testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', previous_script, 0755, ""}});
  const std::string archive = testing::make_tar_gz(
      testing::with_install_manifest(testing::application_entries("#!/nonexistent/interpreter\n")));
  server->put_artifact("app.tar.gz", archive);
  server->publish("stable", "3.1.0", "app.tar.gz", signature_of(archive, keys.secret_line), desktop_platform_key());
  auto run = testing::run_process({(testing::build_dir() / "tests/desktop_update_restart_probe").string(),
                                   server->stable_feed_url(), signer::base64(keys.public_file), install.string(),
                                   (home.path() / "probe-data").string()},
                                  "", std::vector<std::string>{"HOME=" + home.path().string(),
                                                               "CURL_CA_BUNDLE=" + server->ca_file().string()},
                                  60000);
  EXPECT_NE(run.err.find("probe: restarting into"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the previous version runs"), std::string::npos) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), previous_script);
  for (const auto& entry : fs::directory_iterator(install.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "qen-tavik-desktop") << "left behind: " << entry.path();
  }
}

// An archive without a complete manifest of its own would make the next update impossible: refused.
TEST_F(SelfUpdate, AnArchiveWithoutItsManifestIsRefused) {
  become_ready(testing::make_tar_gz({{"./qen-tavik-desktop", '0', "new version\n", 0755, ""}}));
  apply();
  expect_running_version_kept();
  EXPECT_NE(log().find("not a complete application"), std::string::npos) << log();
}

TEST_F(SelfUpdate, AFailedRestartPutsThePreviousVersionBack) {
  s.restart = [](const InstalledUpdate&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("exec failed"));
  };
  become_ready(good_archive());
  apply();
  expect_running_version_kept();
  EXPECT_NE(log().find("exec failed"), std::string::npos);
}

TEST_F(SelfUpdate, ProgressIsPublishedPerChunkAndNeverReaches100) {
  std::string bytes(1000, 'x');  // signed, so the download is checked; it is no archive, so the install fails
  server->shape_artifact("app.tar.gz", 250, 0.15, false);
  become_ready(bytes);
  apply();
  EXPECT_EQ(percents(), (std::vector<int>{0, 25, 50, 75, 99}));
  expect_running_version_kept();
}

TEST_F(SelfUpdate, WithoutContentLengthThePercentStaysZero) {
  server->shape_artifact("app.tar.gz", 100, 0.02, true);
  become_ready(good_archive());
  apply();
  EXPECT_EQ(percents(), (std::vector<int>{0}));
  ASSERT_EQ(restarts.size(), 1u);  // the install itself still works
}

TEST_F(SelfUpdate, BadDownloadsLeaveTheRunningVersion) {
  const auto other = signer::generate_key_pair();
  const std::string archive = good_archive();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&] { offer("3.1.0", archive, other.secret_line); }, "does not trust"},
      {"bytes changed after signing",
       [&] {
         offer("3.1.0", archive);
         server->put_artifact("app.tar.gz", good_archive("tampered\n"));
       },
       "does not match"},
      {"corrupt archive", [&] { offer("3.1.0", archive.substr(0, archive.size() / 2)); }, "The archive"},
      {"escaping archive",
       [&] {
         offer("3.1.0", testing::make_tar_gz({{"./qen-tavik-desktop", '0', "x", 0755, ""},
                                              {"../../escaped", '0', "x", 0644, ""}}));
       },
       "outside its folder"},
      {"archive without the application", [&] { offer("3.1.0", testing::make_tar_gz({{"readme", '0', "x", 0644, ""}})); },
       "does not contain the application"},
      {"archive built without the desktop target",
       [&] {
         offer("3.1.0", testing::make_tar_gz(testing::with_install_manifest(
                            {{"./", '5', "", 0755, ""}, {"./qen-tavik-desktop", '0', "new version\n", 0755, ""}})));
       },
       "does not list libexec/qen-tavik-desktop-gui"},
      {"download status 404",
       [&] {
         offer("3.1.0", archive);
         testing::write_file(server->root() / "artifacts/app.tar.gz.status", "404", 0644);
       },
       "Download request failed with status: 404 Not Found"},
      {"withdrawn", [&] { offer(kRunning, archive); }, kUpdateNoLongerAvailable},
      {"no key configured", [&] { s.public_key = ""; }, "No update key is configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    failed_sessions.clear();
    fs::remove(server->root() / "artifacts/app.tar.gz.status");
    s.public_key = signer::base64(keys.public_file);
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    become_ready(archive);
    c.arrange();
    apply();
    expect_running_version_kept();
    EXPECT_NE(log().find(c.detail), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(home.path() / "escaped"));
  }
  EXPECT_EQ(last_support_code(), "desktop_update_install_failed");
}

TEST_F(SelfUpdate, AnUnwritableApplicationFolderIsAFailedInstall) {
  if (::geteuid() == 0) {
    // Permission bits do not stop root: a kernel folder that no one may write stands in.
    if (::access("/proc/sys/fs", W_OK) == 0) GTEST_SKIP() << "no unwritable folder is available to root";
    s.install_dir = "/proc/sys/fs";
  } else {
    fs::permissions(install.parent_path(), fs::perms(0555));
  }
  become_ready(good_archive());
  ASSERT_TRUE(desktop_apply_self_update(s).has_value());
  s.workers->join_all();
  fs::permissions(install.parent_path(), fs::perms(0755));
  EXPECT_EQ(s.controller->status().phase, "failed");
  EXPECT_NE(log().find("cannot be changed by this user"), std::string::npos);
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
  EXPECT_TRUE(restarts.empty());
}

TEST_F(SelfUpdate, ApplyRefusals) {
  // Not ready.
  for (const char* phase : {"idle", "checking", "failed"}) {
    auto st = s.controller->status();
    st.phase = phase;
    s.controller->store(st);
    auto r = desktop_apply_self_update(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNoUpdateReady);
  }
  auto ready = s.controller->status();
  ready.phase = "ready";
  s.controller->store(ready);
  // A Core update runs: the message shows the refusal, the phase stays.
  ASSERT_EQ(coordination->begin_core_update(CoreUpdateRunMode::Forced), CoreUpdateAdmission::Admitted);
  auto r = desktop_apply_self_update(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kFinishingAnotherUpdate);
  EXPECT_EQ(s.controller->status().phase, "ready");
  EXPECT_EQ(s.controller->status().message, kFinishingAnotherUpdate);
  coordination->end_core_update();
  // A check still holds in_flight: refused, and the coordinator slot is given back.
  ASSERT_TRUE(s.controller->try_begin());
  r = desktop_apply_self_update(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kUpdateAlreadyInProgress);
  EXPECT_FALSE(coordination->desktop_install_in_flight());
  s.controller->end();
  // No thread can be had: both flags come back and the user is told.
  s.workers = nullptr;
  r = desktop_apply_self_update(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kInstallThreadRefused);
  EXPECT_FALSE(s.controller->in_flight());
  EXPECT_FALSE(coordination->desktop_install_in_flight());
}

TEST_F(SelfUpdate, CommandsReadDismissAndOpenTheDownloadPage) {
  auto idle = desktop_dismiss_self_update(s);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ((*idle)["phase"], "idle");
  EXPECT_EQ((*idle)["dismissed"], true);
  EXPECT_EQ(events.back()["dismissed"], true);
  EXPECT_EQ(*desktop_get_self_update(s), *idle);

  FailingOpener opener;
  auto page = desktop_open_release_page(s, opener);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->is_null());
  EXPECT_NE(log().find("desktop_update_release_page_failed"), std::string::npos);
  auto notes = desktop_open_desktop_release_notes(opener);
  ASSERT_FALSE(notes.has_value());
  EXPECT_EQ(notes.error(), "The operating system could not start the default browser.");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{kDesktopDownloadPage, kDesktopDownloadPage}));
  EXPECT_EQ(open_fixed_https_page(opener, "http://qen.dev/").error(), kOnlyFixedHttpsPages);

  s.coordinator = nullptr;
  EXPECT_EQ(desktop_check_self_update(s).error(), kChecksUnavailable);
}

TEST_F(SelfUpdate, TheBetaChannelAsksForTheBetaFeed) {
  testing::write_file(*s.app.data_dir / "desktop-preferences.json",
                      R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"beta"})");
  offer("3.1.0", good_archive());  // stable only
  server->publish("beta", "3.2.0-beta.1", "app.tar.gz", signature_of(good_archive(), keys.secret_line), "linux-x86_64");
  auto reply = desktop_check_self_update(s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["latestVersion"], "3.2.0-beta.1");
}

// A channel change forgets what the last check found (its time kept), clears the ready flag,
// shows idle at once and checks again against the new channel's feed on an owned worker.
TEST_F(SelfUpdate, AChannelChangeForgetsTheResultAndRechecksTheNewChannel) {
  become_ready(good_archive());
  ASSERT_TRUE(coordination->desktop_update_ready());
  const auto before = load_desktop_update_state(s.app);
  ASSERT_EQ(before.last_result, "update-available");
  testing::write_file(*s.app.data_dir / "desktop-preferences.json",
                      R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"beta"})");
  server->publish("beta", "3.2.0-beta.1", "app.tar.gz", signature_of(good_archive(), keys.secret_line), "linux-x86_64");
  {
    std::lock_guard l(mutex);
    events.clear();
  }
  clock.set(clock.now() + std::chrono::minutes(5));

  // Without a worker to recheck on: only the reset.
  auto workers = std::exchange(s.workers, nullptr);
  reset_desktop_update_for_channel(s);
  const auto reset = load_desktop_update_state(s.app);
  EXPECT_FALSE(reset.last_result || reset.last_known_latest || reset.last_notified_version);
  EXPECT_EQ(reset.last_checked_at, before.last_checked_at);
  EXPECT_FALSE(coordination->desktop_update_ready());
  EXPECT_EQ(s.controller->status().phase, "idle");
  {
    std::lock_guard l(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "idle");
  }

  s.workers = workers;
  reset_desktop_update_for_channel(s);
  s.workers->join_all();
  EXPECT_EQ(s.controller->status().latest_version, "3.2.0-beta.1");
  const auto after = load_desktop_update_state(s.app);
  EXPECT_EQ(after.last_known_latest, "3.2.0-beta.1");
  EXPECT_EQ(after.last_checked_at, "2026-12-16T10:05:00+00:00");
}

TEST_F(SelfUpdate, AChannelChangeWithoutACoordinatorTouchesNothing) {
  become_ready(good_archive());
  const auto before = load_desktop_update_state(s.app);
  s.coordinator = nullptr;
  reset_desktop_update_for_channel(s);
  s.workers->join_all();
  EXPECT_EQ(load_desktop_update_state(s.app), before);
  EXPECT_EQ(s.controller->status().phase, "ready");
}

// The loopback client, with Quit pressed just as a download (a request with a body sink) has
// come in whole.
class QuitAsTheDownloadEnds final : public HttpsClient {
 public:
  QuitAsTheDownloadEnds(std::shared_ptr<const HttpsClient> inner, std::stop_source quit)
      : inner_(std::move(inner)), quit_(std::move(quit)) {}
  std::expected<HttpsResponse, HttpsError> get(const HttpsRequest& request, const HttpsChunkCallback& on_chunk,
                                               std::stop_token stop) const override {
    auto response = inner_->get(request, on_chunk, stop);
    if (request.body_sink) quit_.request_stop();
    return response;
  }
  std::expected<HttpsResponse, HttpsError> post_json(const HttpsRequest& request, std::string_view body,
                                                     std::stop_token stop) const override {
    return inner_->post_json(request, body, stop);
  }

 private:
  std::shared_ptr<const HttpsClient> inner_;
  mutable std::stop_source quit_;
};

// Quit while the install runs, from the end of its download on: the install looks at its stop
// between its steps and inside the unpack, ends cleanly, and leaves the running version with
// nothing beside it and no download in the data folder.
TEST_F(SelfUpdate, QuitDuringTheInstallEndsItWithTheRunningVersionKept) {
  const auto loopback = s.http;
  // The entry whose unpack sees Quit; empty: Quit comes as the download ends.
  for (const char* at : {"", "./qen-tavik-desktop", "./share/qen-tavik-desktop/install-manifest"}) {
    SCOPED_TRACE(*at == '\0' ? "the end of the download" : at);
    failed_sessions.clear();
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    s.http = loopback;
    become_ready(good_archive());
    std::stop_source quit;
    const std::string entry = at;
    if (entry.empty()) s.http = std::make_shared<QuitAsTheDownloadEnds>(loopback, quit);
    s.unpack_observer = [&quit, entry](std::string_view name) {
      if (name == entry) quit.request_stop();
    };
    ASSERT_TRUE(coordination->try_begin_desktop_install());
    ASSERT_TRUE(s.controller->try_begin());
    install_desktop_update(s, quit.get_token());
    expect_running_version_kept();
    EXPECT_NE(log().find(kInstallStopped), std::string::npos) << log();
    EXPECT_TRUE(fs::is_empty(home.path() / "data/desktop-update"));
  }
}

// A file the user saves into the application folder while the update unpacks would move with the
// old version: the folder is checked again right before the swap and the update refused. A
// previous folder that is no longer exactly an install is never removed; the log says why.
TEST_F(SelfUpdate, AFolderThatChangesDuringTheInstallIsNeitherMovedNorRemoved) {
  s.unpack_observer = [this](std::string_view name) {
    if (name == "./qen-tavik-desktop") testing::write_file(install / "draft.txt", "saved meanwhile");
  };
  become_ready(good_archive());
  apply();
  EXPECT_EQ(testing::read_file(install / "draft.txt"), "saved meanwhile");
  EXPECT_NE(log().find("changed during the update"), std::string::npos) << log();
  fs::remove(install / "draft.txt");
  expect_running_version_kept();

  s.unpack_observer = nullptr;
  s.controller = std::make_shared<DesktopUpdateController>(kRunning);
  become_ready(good_archive());
  apply();
  ASSERT_EQ(restarts.size(), 1u);
  testing::write_file(restarts[0].previous_dir / "draft.txt", "saved into the old folder");
  finish_desktop_update_after_start(s.app, install, restarts[0].previous_dir.string());
  EXPECT_EQ(testing::read_file(restarts[0].previous_dir / "draft.txt"), "saved into the old folder");
  EXPECT_NE(log().find("was not removed"), std::string::npos) << log();
}

// The restart through the process that stands in for the application, with a claim link among
// its launch arguments: the new version starts without them, also when the shutdown before the
// restart overran its bound.
TEST_F(SelfUpdate, TheRestartCarriesNoLaunchArgumentsAndSurvivesAnOverrunShutdown) {
  for (bool overrun : {false, true}) {
    SCOPED_TRACE(overrun ? "overrun shutdown" : "clean shutdown");
    fs::remove_all(install.parent_path());
    testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "#!/bin/sh\n", 0755, ""}});
    const std::string archive = testing::make_tar_gz(testing::with_install_manifest(
        testing::application_entries("#!/bin/sh\necho \"new version with $# arguments: $*\" >&2\n")));
    server->put_artifact("app.tar.gz", archive);
    server->publish("stable", "3.1.0", "app.tar.gz", signature_of(archive, keys.secret_line), desktop_platform_key());
    std::vector<std::string> env = {"HOME=" + home.path().string(), "CURL_CA_BUNDLE=" + server->ca_file().string()};
    if (overrun) env.push_back("PROBE_ABANDON=1");
    auto run = testing::run_process({(testing::build_dir() / "tests/desktop_update_restart_probe").string(),
                                     server->stable_feed_url(), signer::base64(keys.public_file), install.string(),
                                     (home.path() / "probe-data").string(), "qen-tavik-desktop://claim?token=used"},
                                    "", env, 60000);
    EXPECT_NE(run.err.find("new version with 0 arguments"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("token=used"), std::string::npos) << run.err;
  }
}

// A restart that cannot exec leaves this process's environment as it was: the new process's
// environment is built apart, never set here while other threads read it.
TEST_F(SelfUpdate, ARestartThatCannotExecLeavesTheEnvironmentAlone) {
  ASSERT_EQ(std::getenv(kPreviousInstallVariable), nullptr);
  DesktopRestartPlan plan{{install, install.parent_path() / ".qen-tavik-desktop.previous-1", install / "missing"}};
  const std::string text = exec_desktop_restart(plan);
  EXPECT_NE(text.find("could not be started"), std::string::npos) << text;
  EXPECT_EQ(std::getenv(kPreviousInstallVariable), nullptr);
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
}

// The application killed while it unpacks (Quit's forced exit, a logout, a crash): the half-made
// folder beside the application and the download in its data folder stay, until the next start
// removes both; the running version is untouched.
TEST_F(SelfUpdate, AnInstallKilledWhileUnpackingLeavesNothingAfterTheNextStart) {
  std::vector<TarEntry> entries = testing::application_entries("new version\n", std::string(4 << 20, 'l'));
  const std::string archive = testing::make_tar_gz(testing::with_install_manifest(entries));
  server->put_artifact("app.tar.gz", archive);
  server->publish("stable", "3.1.0", "app.tar.gz", signature_of(archive, keys.secret_line), desktop_platform_key());
  const fs::path data = home.path() / "probe-data";
  const std::string probe = (testing::build_dir() / "tests/desktop_update_restart_probe").string();
  auto killed = testing::run_process({probe, server->stable_feed_url(), signer::base64(keys.public_file),
                                      install.string(), data.string()},
                                     "", std::vector<std::string>{"HOME=" + home.path().string(),
                                                                  "CURL_CA_BUNDLE=" + server->ca_file().string(),
                                                                  "PROBE_KILL_AT_ENTRY=./libqen-tavik-desktop.so"},
                                     60000);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(install.parent_path())) beside.push_back(e.path().filename().string());
  ASSERT_EQ(beside.size(), 3u) << "the folder, the half-made staging folder and its owner record";
  ASSERT_FALSE(fs::is_empty(data / "desktop-update")) << "the download is still there";

  auto next = testing::run_process({probe, "--start", install.string(), data.string()});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  for (const auto& e : fs::directory_iterator(install.parent_path())) {
    EXPECT_EQ(e.path().filename(), "qen-tavik-desktop") << "left behind: " << e.path();
  }
  EXPECT_TRUE(fs::is_empty(data / "desktop-update"));
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "old version\n");
  EXPECT_TRUE(check_application_folder(install).has_value());
}

// The download is checked and unpacked through the descriptor it was written with: a file put
// in its place by name afterwards is neither checked nor installed. Quit during the check of a
// large download ends it there.
TEST_F(SelfUpdate, TheDownloadIsCheckedAndUnpackedAsItWasWrittenAndQuitEndsTheCheck) {
  const std::string archive = good_archive();
  offer("3.1.0", archive);
  auto updater = build_desktop_updater(s);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto offered = updater->check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  auto file = updater->download(**offered, {});
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->path.parent_path(), home.path() / "data/desktop-update");

  std::stop_source quit;
  quit.request_stop();
  EXPECT_EQ(updater->verify(*file, **offered, quit.get_token()), std::unexpected(std::string(kInstallStopped)));

  const fs::path other = home.path() / "other.tar.gz";
  testing::write_file(other, good_archive("not the version that was checked\n"));
  fs::rename(other, file->path);
  ASSERT_TRUE(updater->verify(*file, **offered).has_value());
  auto installed = updater->install(*file);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
}

// Without a data folder (no HOME) the download goes to a folder of this user's own in the
// temporary folder: made private when it is not yet. A name there that another user took first
// (a link, their own folder) stops no update of this user: the download goes to a fresh private
// folder beside it, which goes with it, and what the name holds is never touched. The state file
// is kept in the working directory then: the case's own folder.
TEST_F(SelfUpdate, WithoutADataFolderTheDownloadGoesToAFolderOnlyThisUserCanWrite) {
  const fs::path temp = home.path() / "tmp";
  fs::create_directories(temp);
  env.set("TMPDIR", temp.string());
  const testing::WorkingDirectory in_own_folder(home.path());
  s.app.data_dir.reset();
  const fs::path work = desktop_update_work_dir(s.app);
  EXPECT_EQ(work.parent_path(), temp);
  EXPECT_NE(work.filename(), "desktop-update");
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<bool()> before;  // false: cannot be arranged here
    bool passed_over;              // the name is not this user's own folder
  };
  const Case cases[] = {
      {"no folder yet", [] { return true; }, false},
      {"a folder others may write",
       [&] {
         fs::create_directory(work);
         fs::permissions(work, fs::perms::all);
         return true;
       },
       false},
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, work); return true; }, true},
      {"another user's folder",
       [&] {
         fs::create_directory(work);
         fs::permissions(work, fs::perms::all);
         return ::geteuid() == 0 && ::chown(work.c_str(), 65534, 65534) == 0;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::remove_all(install);
    fs::create_directories(install);
    testing::write_installed_folder(install, {{"qen-tavik-desktop", '0', "old version\n", 0755, ""}});
    if (!c.before()) continue;  // only root can make a folder another user's own
    // A fresh application each time: an install that went through holds its slot until the restart.
    s.controller = std::make_shared<DesktopUpdateController>(kRunning);
    coordination = std::make_shared<UpdateCoordinator>();
    s.coordinator = coordination;
    restarts.clear();
    become_ready(good_archive());
    apply();
    EXPECT_EQ(restarts.size(), 1u) << log();
    EXPECT_TRUE(fs::is_regular_file(home.path() / kDesktopUpdateStateFile));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::vector<fs::path> in_temp;
    for (const auto& e : fs::directory_iterator(temp)) in_temp.push_back(e.path());
    EXPECT_EQ(in_temp, std::vector<fs::path>{work}) << "a fresh folder stayed behind";
    struct stat st {};
    ASSERT_EQ(::lstat(work.c_str(), &st), 0);
    if (!c.passed_over) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) << "the name's folder was changed";
    }
    for (const auto& e : fs::directory_iterator(install.parent_path())) {
      if (e.path() != install) fs::remove_all(e.path());
    }
  }
}

// In the user's own data folder, desktop-update may be a link the user made to a folder of their
// own (on another disk, say): the download goes there as into the folder itself.
TEST_F(SelfUpdate, ADownloadFolderLinkedToAFolderOfThisUsersOwnIsUsed) {
  const fs::path elsewhere = home.path() / "other-disk" / "downloads";
  fs::create_directories(elsewhere);
  fs::create_directories(*s.app.data_dir);
  fs::create_directory_symlink(elsewhere, desktop_update_work_dir(s.app));
  become_ready(good_archive());
  apply();
  ASSERT_EQ(restarts.size(), 1u) << log();
  EXPECT_EQ(testing::read_file(install / "qen-tavik-desktop"), "new version\n");
  EXPECT_TRUE(fs::is_symlink(desktop_update_work_dir(s.app)));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the download stayed";
}

// The folder a link in the data folder leads to is the user's: an update through it leaves its
// mode as the user set it, and the start's sweep does not go through the link, so the user's own
// files there that happen to carry a download's name stay.
TEST_F(SelfUpdate, ALinkedDownloadFolderKeepsItsModeAndTheUsersFiles) {
  const fs::path elsewhere = home.path() / "other-disk" / "downloads";
  const std::string ended = std::to_string(testing::pid_of_ended_process());
  const std::vector<std::string> users = {"update-" + ended + ".tar.gz", "update-" + ended + ".tar.gz.minisig"};
  for (const auto& name : users) testing::write_file(elsewhere / name, "the user's own", 0644);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directories(*s.app.data_dir);
  const fs::path work = desktop_update_work_dir(s.app);
  fs::create_directory_symlink(elsewhere, work);
  become_ready(good_archive());
  apply();
  ASSERT_EQ(restarts.size(), 1u) << log();
  EXPECT_EQ(static_cast<unsigned>(fs::status(elsewhere).permissions()), 0755u);

  recover_desktop_update_at_start(install, work);
  for (const auto& name : users) EXPECT_EQ(testing::read_file(elsewhere / name), "the user's own") << name;
  EXPECT_EQ(static_cast<unsigned>(fs::status(elsewhere).permissions()), 0755u);
}

// The start's sweep removes an ended process's download only from a folder this application made
// (the name itself a folder of this user's own), in the data folder and in the shared temporary
// folder alike; a link at the shared temporary name, which the download refuses, is not swept
// through either.
TEST_F(SelfUpdate, TheStartSweepsDownloadsOnlyFromAFolderItMade) {
  const fs::path temp = home.path() / "tmp";
  fs::create_directories(temp);
  env.set("TMPDIR", temp.string());
  AppHandle without_data = s.app;
  without_data.data_dir.reset();
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::string left = "update-" + std::to_string(testing::pid_of_ended_process()) + ".tar.gz";
  struct Case {
    const char* name;
    fs::path work;
    bool linked;
  };
  const Case cases[] = {
      {"the data folder's own", desktop_update_work_dir(s.app), false},
      {"a link in the data folder", desktop_update_work_dir(s.app), true},
      {"the shared temporary name's own", desktop_update_work_dir(without_data), false},
      {"a link at the shared temporary name", desktop_update_work_dir(without_data), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.work);
    fs::remove_all(elsewhere);
    const fs::path folder = c.linked ? elsewhere : c.work;
    testing::write_file(folder / left, "x");
    testing::write_file(folder / (left + ".minisig"), "x");
    if (c.linked) fs::create_directory_symlink(elsewhere, c.work);
    recover_desktop_update_at_start(install, c.work);
    EXPECT_EQ(fs::exists(folder / left), c.linked);
    EXPECT_EQ(fs::exists(folder / (left + ".minisig")), c.linked);
  }
}

// An installed version with the real front and `companion` in place of the desktop companion.
std::vector<TarEntry> front_with_companion(const std::string& front, const std::string& companion) {
  return {{"qen-tavik-desktop", '0', front, 0755, ""},
          {"libqen-tavik-desktop.so", '0', "lib", 0644, ""},
          {"libexec/qen-tavik-desktop-gui", '0', companion, 0755, ""}};
}

// The new version's first start is watched from the swap on. The application killed in its
// shutdown, before the restart, leaves the start to the next launch's watch; a launch during the
// shutdown runs unwatched and leaves the watch to the restart. Either way a new version that
// cannot start is undone once, and the previous version runs with the reason.
TEST_F(SelfUpdate, AnUpdatesFirstStartIsWatchedFromTheSwapOn) {
  const std::string front = testing::read_file(testing::build_dir() / "qen-tavik-desktop");
  const std::string probe = (testing::build_dir() / "tests/desktop_update_restart_probe").string();
  // The new version says whether its front watches it.
  const std::string failing =
      "#!/bin/bash\necho \"the new version fails, watched: ${QEN_TAVIK_DESKTOP_START_CONFIRM:+yes}\" >&2\nexit 3\n";
  const std::string previous_companion =
      "#!/bin/bash\necho \"the previous version runs: $QEN_TAVIK_DESKTOP_UPDATE_UNDONE\" >&2\n";
  const std::string archive =
      testing::make_tar_gz(testing::with_install_manifest(testing::application_entries(front, "lib", failing)));
  server->put_artifact("app.tar.gz", archive);
  server->publish("stable", "3.1.0", "app.tar.gz", signature_of(archive, keys.secret_line), desktop_platform_key());
  const std::string undone = "the previous version runs: The new version ended before its window opened.";
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  struct Case {
    const char* name;
    const char* at_restart;
  };
  for (const Case& c : {Case{"killed before the restart", "PROBE_KILL_AT_RESTART=1"},
                        Case{"launched again during the shutdown", "PROBE_LAUNCH_AT_RESTART=1"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install.parent_path());
    testing::write_installed_folder(install, front_with_companion(front, previous_companion));
    std::vector<std::string> probe_env = env;
    probe_env.push_back("CURL_CA_BUNDLE=" + server->ca_file().string());
    probe_env.push_back(c.at_restart);
    auto run = testing::run_process({probe, server->stable_feed_url(), signer::base64(keys.public_file),
                                     install.string(), (home.path() / "probe-data").string()},
                                    "", probe_env, 60000);
    std::string said = run.err;
    std::size_t restart = 0;  // where what the watched start said begins
    if (run.signal == SIGKILL) {
      ASSERT_EQ(testing::read_file(install / "libexec/qen-tavik-desktop-gui"), failing) << run.err;
      restart = said.size();
      said += testing::run_process({(install / "qen-tavik-desktop").string()}, "", env).err;
    } else {
      restart = said.find("probe: the launch during the shutdown ended with 3\n");
      ASSERT_NE(restart, std::string::npos) << said;
      EXPECT_NE(said.rfind("the new version fails, watched: \n", restart), std::string::npos)
          << "the launch during the shutdown took the watch: " << said;
    }
    EXPECT_NE(said.find("the new version fails, watched: yes\n", restart), std::string::npos) << said;
    EXPECT_NE(said.find(undone, restart), std::string::npos) << said;
    EXPECT_EQ(said.find(undone), said.rfind(undone)) << said;
    EXPECT_EQ(testing::read_file(install / "libexec/qen-tavik-desktop-gui"), previous_companion);
    EXPECT_FALSE(fs::exists(start_record_path(install.string())));
  }
}

// The real front starting an update's new version for the first time: a companion that ends
// before it has set itself up (at once, or after its window is shown, also while a process it
// started lives on with its end of the watcher's pipe) gives the previous version back, byte for
// byte, started with the reason; the record is gone, so later starts run the previous version
// without trying the broken one again. A companion that confirms keeps the new version.
TEST(UpdateStartWatch, ANewVersionThatDoesNotStartGivesThePreviousOneBack) {
  const std::string front = testing::read_file(testing::build_dir() / "qen-tavik-desktop");
  const std::string probe = (testing::build_dir() / "tests/desktop_update_restart_probe").string();
  struct Case {
    const char* name;
    const char* companion;
    bool undone;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"exits at once", "#!/bin/bash\nexit 3\n", true,
       "the previous version runs: The new version ended before its window opened."},
      {"shows its window, then crashes while it sets itself up",
       "#!/bin/bash\nprintf w >&$QEN_TAVIK_DESKTOP_START_CONFIRM\nsleep 0.5\nkill -s SEGV $$\n", true,
       "the previous version runs: The new version ended before it had set itself up."},
      {"shows its window, starts a process that keeps the pipe, then crashes",
       "#!/bin/bash\nprintf w >&$QEN_TAVIK_DESKTOP_START_CONFIRM\n"
       "sleep 600 </dev/null >/dev/null 2>&1 &\necho $! > \"$HOME/holder.pid\"\nkill -s SEGV $$\n",
       true, "the previous version runs: The new version ended before it had set itself up."},
      {"shows its window, then sets itself up",
       "#!/bin/bash\nprintf w >&$QEN_TAVIK_DESKTOP_START_CONFIRM\nsleep 0.5\n"
       "printf s >&$QEN_TAVIK_DESKTOP_START_CONFIRM\necho the new version runs >&2\n",
       false, "the new version runs"},
      {"confirms", "#!/bin/bash\nprintf s >&$QEN_TAVIK_DESKTOP_START_CONFIRM\necho the new version runs >&2\n", false,
       "the new version runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path folder = home.path() / "opt" / "qen-tavik-desktop";
    const fs::path previous = home.path() / "opt" / ".qen-tavik-desktop.previous-77";
    const auto version = [&](const std::string& companion) { return front_with_companion(front, companion); };
    // The previous version says why it runs, then does what the application does once it has
    // started; only the first start after the undo is told a folder to remove.
    const std::string previous_companion =
        "#!/bin/bash\necho \"the previous version runs: $QEN_TAVIK_DESKTOP_UPDATE_UNDONE\" >&2\n"
        "echo \"it removes: $QEN_TAVIK_DESKTOP_UPDATE_PREVIOUS.\" >&2\n"
        "exec " + probe + " --started " + folder.string() + " " + (home.path() / "data").string() + "\n";
    testing::write_installed_folder(folder, version(c.companion));
    testing::write_installed_folder(previous, version(previous_companion));
    const std::string previous_manifest = testing::read_file(previous / kInstallManifestPath);
    ASSERT_TRUE(write_start_record(folder.string(), previous.string()).valid());

    auto run = testing::run_process({(folder / "qen-tavik-desktop").string()}, "",
                                    std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
    if (fs::exists(home.path() / "holder.pid")) ::kill(std::stoi(testing::read_file(home.path() / "holder.pid")), SIGKILL);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(start_record_path(folder.string())));
    ASSERT_TRUE(check_application_folder(folder).has_value()) << check_application_folder(folder).error();
    if (c.undone) {
      EXPECT_EQ(testing::read_file(folder / kInstallManifestPath), previous_manifest);
      EXPECT_EQ(testing::read_file(folder / "libexec/qen-tavik-desktop-gui"), previous_companion);
      EXPECT_FALSE(fs::exists(previous));
      // The version put back is told the failed version's folder, which it removes once it runs.
      const auto told = run.err.find("it removes: ");
      ASSERT_NE(told, std::string::npos) << run.err;
      const std::string failed = run.err.substr(told + 12, run.err.find(".\n", told) - told - 12);
      EXPECT_TRUE(failed.starts_with((home.path() / "opt" / ".qen-tavik-desktop.failed-").string())) << failed;
      EXPECT_NE(run.err.find("probe: started"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(failed)) << "the version put back did not remove the failed one";
      // The next start, from the launcher: the previous version, unwatched.
      auto again = testing::run_process({(folder / "qen-tavik-desktop").string()}, "",
                                        std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
      EXPECT_NE(again.err.find("the previous version runs: \n"), std::string::npos) << again.err;
    } else {
      EXPECT_EQ(testing::read_file(folder / "libexec/qen-tavik-desktop-gui"), c.companion);
      EXPECT_TRUE(fs::exists(previous));  // the application removes it once its window is up
    }
  }
}

// What ends the launch's processes just as the new version crashes (its terminal hanging up,
// Ctrl-C, a session manager stopping what is left of the launch) does not end the watcher with
// it: the previous version is still put back and started, and the failed one named to it. The
// signal comes as soon as the new version runs, however late the system runs the watcher: it is
// detached before the front can go on. The version put back has the signals' usual meaning again.
TEST(UpdateStartWatch, SignalsToTheLaunchAtTheCrashDoNotStopTheUndo) {
  const std::string front = testing::read_file(testing::build_dir() / "qen-tavik-desktop");
  struct Case {
    const char* name;
    const char* signal;
    bool own_session;  // the launch leads a session of its own, which the signal reaches whole
  };
  const Case cases[] = {
      {"SIGTERM to the launch's process group", "TERM", false},
      {"SIGINT to the launch's process group", "INT", false},
      {"SIGHUP to the launch's session", "HUP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path folder = home.path() / "opt" / "qen-tavik-desktop";
    const fs::path previous = home.path() / "opt" / ".qen-tavik-desktop.previous-77";
    const auto version = [&](const std::string& companion) { return front_with_companion(front, companion); };
    // The new version shows its window, then its whole process group (the session too, when it
    // leads one) gets the signal, itself among them.
    const std::string companion = std::string("#!/bin/bash\nprintf w >&$QEN_TAVIK_DESKTOP_START_CONFIRM\n") +
                                  "kill -s " + c.signal + " 0\nexit 0\n";
    testing::write_installed_folder(folder, version(companion));
    // The version put back says why it runs and which signals it ignores (a program it starts
    // inherits them).
    testing::write_installed_folder(
        previous, version("#!/bin/bash\necho \"the previous version runs: $QEN_TAVIK_DESKTOP_UPDATE_UNDONE\" >&2\n"
                          "grep '^SigIgn:' /proc/self/status >&2\n"));
    ASSERT_TRUE(write_start_record(folder.string(), previous.string()).valid());

    std::vector<std::string> argv = {(folder / "qen-tavik-desktop").string()};
    if (c.own_session) argv.insert(argv.begin(), {"/usr/bin/setsid", "--wait"});
    auto run = testing::run_process(argv, "", std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
    EXPECT_NE(run.err.find("the previous version runs: The new version ended before it had set itself up."),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(start_record_path(folder.string())));
    EXPECT_EQ(testing::read_file(folder / "libexec/qen-tavik-desktop-gui").find("kill -s"), std::string::npos)
        << "the new version is still in place";
    bool failed_kept = false;
    for (const auto& e : fs::directory_iterator(folder.parent_path())) {
      failed_kept = failed_kept || e.path().filename().string().starts_with(".qen-tavik-desktop.failed-");
    }
    EXPECT_TRUE(failed_kept) << "the failed version's folder, for the previous version to remove";
    const auto ignored_at = run.err.find("SigIgn:");
    ASSERT_NE(ignored_at, std::string::npos) << run.err;
    const std::uint64_t ignored = std::stoull(run.err.substr(ignored_at + 7), nullptr, 16);
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
      EXPECT_EQ(ignored & (std::uint64_t{1} << (sig - 1)), 0u) << "the version put back ignores " << strsignal(sig);
    }
  }
}

// A second launch during the first start of a new version (a launcher click, a claim link) finds
// the start watched already: whatever becomes of it (here it ends at once without a word, as a
// refused hand-over or a signal would leave it), it swaps nothing under the first, which then
// confirms and keeps the new version.
TEST(UpdateStartWatch, ASecondLaunchDuringTheFirstStartNeverUndoesIt) {
  TempDir home;
  const fs::path folder = home.path() / "opt" / "qen-tavik-desktop";
  const fs::path previous = home.path() / "opt" / ".qen-tavik-desktop.previous-77";
  const fs::path ready = home.path() / "first-start-waits", go = home.path() / "first-start-may-confirm";
  // The first start confirms once the test lets it; any other launch ends at once.
  const std::string companion = "#!/bin/bash\n"
                                "if [ -z \"$FIRST\" ]; then exit 3; fi\n"
                                "touch \"$READY\"\n"
                                "while [ ! -e \"$GO\" ]; do sleep 0.05; done\n"
                                "printf s >&$QEN_TAVIK_DESKTOP_START_CONFIRM\n"
                                "echo the first start runs >&2\n";
  const std::string previous_companion = "#!/bin/bash\necho the previous version runs >&2\n";
  const std::string front = testing::read_file(testing::build_dir() / "qen-tavik-desktop");
  const auto version = [&](const std::string& gui) { return front_with_companion(front, gui); };
  testing::write_installed_folder(folder, version(companion));
  testing::write_installed_folder(previous, version(previous_companion));
  ASSERT_TRUE(write_start_record(folder.string(), previous.string()).valid());
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                        "READY=" + ready.string(), "GO=" + go.string()};

  testing::ProcessResult first;
  std::thread first_start([&] {
    std::vector<std::string> first_env = env;
    first_env.push_back("FIRST=1");
    first = testing::run_process({(folder / "qen-tavik-desktop").string()}, "", first_env, 120000);
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready); }, std::chrono::seconds(60)));
  auto second = testing::run_process({(folder / "qen-tavik-desktop").string()}, "", env);
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_EQ(second.err.find("the previous version runs"), std::string::npos) << second.err;
  EXPECT_EQ(testing::read_file(folder / "libexec/qen-tavik-desktop-gui"), companion);
  EXPECT_TRUE(fs::exists(previous));

  testing::write_file(go, "");
  first_start.join();
  EXPECT_NE(first.err.find("the first start runs"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("the previous version runs"), std::string::npos) << first.err;
  EXPECT_EQ(testing::read_file(folder / "libexec/qen-tavik-desktop-gui"), companion);
  EXPECT_FALSE(fs::exists(start_record_path(folder.string())));
}

}  // namespace
}  // namespace tavik
