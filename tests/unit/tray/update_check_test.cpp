#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "core_update/types.h"
#include "core_update/visible_session.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"
#include "tray/update_check.h"

namespace tavik {
namespace {

struct UpdateFixture {
  tavik::testing::TempDir home;
  fake::FakePlatform platform;
  MapEnvironment env;
  DesktopApp app;
  std::shared_ptr<fake::FakeTray> tray;
  std::shared_ptr<TrayUpdateServices> services = std::make_shared<TrayUpdateServices>();
  std::mutex mutex;
  std::vector<ReviewNotice> notices;
  std::vector<TrayUpdateRecord> records;
  std::atomic<int> discoveries{0};
  std::atomic<bool> core_found{true};

  UpdateFixture() {
    app.handle.version = "3.0.96";
    app.handle.data_dir = home.path() / "data";
    app.handle.env = &env;
    app.platform = &platform;
    app.services.core_updates = std::make_shared<CoreUpdateController>();
    app.services.tray_threads = std::make_shared<TrayThreads>();
    TraySpec spec;
    spec.entries = {MenuEntry::item("core-update", "Check for Updates\u2026")};
    tray = std::static_pointer_cast<fake::FakeTray>(*platform.create_tray(spec));
    TrayServices tray_services;
    tray_services.post_notice = [this](DesktopApp&, const ReviewNotice& n) {
      std::lock_guard lock(mutex);
      notices.push_back(n);
    };
    tray_services.discover = [this](const AppHandle&) -> std::expected<CoreDiscovery, CoreError> {
      if (!core_found) return std::unexpected(CoreError::not_found());
      return CoreDiscovery{"/opt/tavik/qen-tavik", CoreSource::SearchPath};
    };
    tray_services.probe_version = [](const AppHandle&, const CoreDiscovery&) { return std::nullopt; };
    app.services.tray = std::make_shared<TrayController>(tray, std::move(tray_services));
    services->publish_session = [this](const TrayUpdateRecord& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
    app.services.tray_updates = services;
  }
  ~UpdateFixture() { stop_tray_threads(app); }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& n : notices) out.push_back(n.title);
    return out;
  }
  bool idle() { return !app.services.tray->update_check_in_flight.load(); }
};

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(TrayUpdateCheck, TwoQuickClicksStartOneWorker) {
  UpdateFixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.services->discover_core_update = [&f, released] {
    ++f.discoveries;
    released.wait();
    CoreUpdateStatus s;
    s.status = "current";
    s.message = "Tavik CLI 3.1.0 is current.";
    s.current_version = "3.1.0";
    s.latest_version = "3.1.0";
    return s;
  };
  start_tray_update_check(f.app);
  start_tray_update_check(f.app);
  ASSERT_TRUE(eventually([&] { return f.discoveries.load() == 1; }));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
  EXPECT_EQ(f.discoveries.load(), 1);
  EXPECT_EQ(f.titles(), std::vector<std::string>{"Tavik CLI is up to date"});
  std::lock_guard lock(f.mutex);
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[0].phase, "preparing");
  EXPECT_EQ(f.records[0].percent, 6);
  EXPECT_EQ(f.records[1].title, "Tavik CLI is up to date");
  EXPECT_EQ(f.records[1].percent, 100);
}

TEST(TrayUpdateCheck, ResultRecordsAndNoticesByStatus) {
  struct Case {
    const char* status;
    std::string title;
    std::string phase;
    std::string notice;
  };
  for (const auto& c : std::vector<Case>{
           {"publishing", "Tavik CLI is still publishing", "succeeded", "Tavik CLI is still publishing"},
           {"packaged", "Download a newer Desktop installer", "succeeded", "Download a newer Desktop installer"},
           {"managed_externally", "The Tavik CLI update check did not finish", "failed",
            "Couldn't check for Tavik CLI updates"},
           {"failed", "The Tavik CLI update check did not finish", "failed", "Couldn't check for Tavik CLI updates"}}) {
    SCOPED_TRACE(c.status);
    UpdateFixture f;
    f.services->discover_core_update = [&c] {
      CoreUpdateStatus s;
      s.status = c.status;
      s.message = "m";
      s.current_version = "3.1.0";
      return s;
    };
    start_tray_update_check(f.app);
    ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
    EXPECT_EQ(f.titles(), std::vector<std::string>{c.notice});
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.records.back().title, c.title);
    EXPECT_EQ(f.records.back().phase, c.phase);
    // A check that did not finish offers a new check, never an update of what it did not check.
    EXPECT_EQ(f.records.back().action == std::optional<std::string>(kCheckForUpdatesAction), c.phase == "failed");
    if (c.phase == "failed") {
      EXPECT_EQ(f.records.back().error, std::optional<std::string>("m"));
    }
  }
}

// A failed check of the Desktop's own feed is about the Desktop app: it says so, keeps the
// status's reason, and does not speak of the Tavik CLI, which it never looked at.
TEST(TrayUpdateCheck, AFailedDesktopCheckNamesTheDesktopApp) {
  UpdateFixture f;
  const std::string reason = "The Desktop app update check did not finish: the update server could not be reached.";
  f.services->desktop_status = [&reason] { return std::optional<TrayDesktopStatus>({"failed", reason}); };
  f.services->discover_core_update = [&f] {
    ++f.discoveries;
    return CoreUpdateStatus{};
  };
  start_tray_update_check(f.app);
  ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
  EXPECT_EQ(f.discoveries.load(), 0);
  EXPECT_EQ(f.titles(), std::vector<std::string>{"Couldn't check for Desktop app updates"});
  std::lock_guard lock(f.mutex);
  const TrayUpdateRecord& r = f.records.back();
  EXPECT_EQ(r.phase, "failed");
  EXPECT_EQ(r.product, "desktop");
  EXPECT_EQ(r.title, "The Desktop app update check did not finish");
  EXPECT_EQ(r.detail.find("Tavik CLI"), std::string::npos) << r.detail;
  EXPECT_EQ(r.current_version, std::optional<std::string>("3.0.96"));
  EXPECT_EQ(r.action, std::optional<std::string>(kCheckForUpdatesAction));
  EXPECT_EQ(r.error, std::optional<std::string>(reason));
}

// With no Core there was nothing to check: never "up to date", and no version that does not run.
TEST(TrayUpdateCheck, WithoutACoreTheCheckDidNotFinish) {
  UpdateFixture f;
  f.core_found = false;
  f.services->discover_core_update = [] {
    CoreUpdateStatus s;
    s.status = "current";
    s.message = "Tavik CLI is on the latest stable release.";
    s.current_version = "3.0.193";  // what was last known, not what runs
    return s;
  };
  start_tray_update_check(f.app);
  ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
  EXPECT_EQ(f.titles(), std::vector<std::string>{"Couldn't check for Tavik CLI updates"});
  std::lock_guard lock(f.mutex);
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[0].current_version, std::nullopt) << "the preparing record names no version";
  EXPECT_EQ(f.records[1].phase, "failed");
  EXPECT_EQ(f.records[1].current_version, std::nullopt);
  EXPECT_EQ(f.records[1].error, std::optional<std::string>(kNoCoreToUpdate));
}

TEST(TrayUpdateCheck, ANewerCoreWithASessionAlreadyRunningIsBusy) {
  UpdateFixture f;
  int sessions = 0;
  f.services->discover_core_update = [] {
    CoreUpdateStatus s;
    s.status = "publishing";
    s.current_version = "1.2.0";
    s.latest_version = "1.3.0";
    return s;
  };
  f.services->try_begin_session = [] { return false; };  // the interface's session holds the flag
  f.services->run_core_update_session = [&sessions] { ++sessions; };
  start_tray_update_check(f.app);
  ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(f.titles(), std::vector<std::string>{"QEN Tavik update failed"});
  {
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.records.size(), 1u);  // only the accepted record: the session publishes its own
  }
  auto log = tavik::testing::read_file(*f.app.handle.data_dir / "logs" / "desktop-startup.jsonl");
  EXPECT_NE(log.find("core_update_session_busy"), std::string::npos) << log;
  EXPECT_EQ(std::static_pointer_cast<fake::FakeTrayItem>(f.tray->item("core-update"))->text(),
            "Check for Updates\u2026");
}

TEST(TrayUpdateCheck, EndToEndVariablePrintsTheStatusLines) {
  UpdateFixture f;
  f.env.set(kTrayUpdateVariable, "1");
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  f.services->e2e_line = [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  };
  bool running = false;
  f.services->try_begin_session = [&running] { return !std::exchange(running, true); };
  f.services->end_session = [&running] { running = false; };
  f.services->run_core_update_session = [&f] {
    auto s = default_core_update_status();
    s.status = "updated";
    s.message = "Updated.";
    s.current_version = "3.2.0";
    set_core_update_status(*f.app.services.core_updates, s);
  };
  f.services->discover_core_update = [&f] {
    ++f.discoveries;
    return CoreUpdateStatus{};
  };
  start_tray_update_check(f.app);
  ASSERT_TRUE(eventually([&] { return f.idle() && !f.titles().empty(); }));
  stop_tray_threads(f.app);  // the status line comes after the notice: let the check finish
  EXPECT_EQ(f.discoveries.load(), 0);
  EXPECT_EQ(f.titles(), std::vector<std::string>{"QEN Tavik updated"});
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_ITEM=Check for Updates\u2026",
                                             "QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_CHANNEL=stable",
                                             "QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_STATUS=updated"}));
}

}  // namespace
}  // namespace tavik
