#include <gtest/gtest.h>

#include <algorithm>

#include "core_update/types.h"
#include "core_update/update_session.h"
#include "startup/live_status.h"
#include "startup/warmup.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"

namespace tavik {
namespace {

struct TrayFixture {
  tavik::testing::TempDir home;
  fake::FakePlatform platform;
  DesktopApp app;
  std::shared_ptr<fake::FakeTray> tray;
  std::vector<ReviewNotice> notices;
  bool no_server = false;  // each posted notice is reported unheard, as when no server is there
  std::optional<CoreSource> discovered;
  std::optional<TrayDesktopUpdate> desktop;

  TrayFixture() {
    app.handle.version = "3.0.96";
    app.handle.data_dir = home.path() / "data";
    app.platform = &platform;
    app.services.core_updates = std::make_shared<CoreUpdateController>();
    TraySpec spec;
    spec.entries = {MenuEntry::item("status", "Starting local protection", {}, false),
                    MenuEntry::item("summary", "Preparing verified Core", {}, false),
                    MenuEntry::item("route-inbox", "Review approvals"),
                    MenuEntry::item("core-update", "Check for Updates\u2026")};
    tray = std::static_pointer_cast<fake::FakeTray>(*platform.create_tray(spec));
    TrayServices services;
    services.post_notice = [this](DesktopApp& a, const ReviewNotice& n) {
      notices.push_back(n);
      if (no_server) hold_unheard_review_notice(a, n);
    };
    services.discover = [this](const AppHandle&) -> std::expected<CoreDiscovery, CoreError> {
      if (!discovered) return std::unexpected(CoreError::unsupported_contract());
      return CoreDiscovery{"/opt/qen-tavik", *discovered};
    };
    services.desktop_update = [this](DesktopApp&) { return desktop; };
    app.services.tray = std::make_shared<TrayController>(tray, std::move(services));
  }
  std::string text(const char* id) { return std::static_pointer_cast<fake::FakeTrayItem>(tray->item(id))->text(); }
  bool enabled(const char* id) {
    return std::static_pointer_cast<fake::FakeTrayItem>(tray->item(id))->enabled();
  }
};

CoreBootstrap pending_bootstrap(std::size_t pending) {
  CoreBootstrap b;
  b.core_version = "3.1.0";
  b.status = SnapshotStatus::AttentionRequired;
  b.protection.state = ProtectionState::Protected;
  b.cloud.status = "not_connected";
  for (std::size_t i = 0; i < pending; ++i) {
    ApprovalRequest a;
    a.id = "a" + std::to_string(i);
    a.created_at = "2026-03-01T09:15:42Z";
    b.pending_approvals.push_back(a);
  }
  return b;
}

TEST(TrayController, AppliesTheBootstrapToItemsTooltipAndNotices) {
  TrayFixture f;
  apply_snapshot_to_tray(f.app, pending_bootstrap(2));
  EXPECT_EQ(f.text("status"), "2 approvals need review");
  EXPECT_TRUE(f.text("summary").starts_with("2 pending \u00b7 "));
  EXPECT_EQ(f.text("route-inbox"), "Review 2 pending approvals");
  EXPECT_TRUE(f.enabled("route-inbox"));
  EXPECT_EQ(f.tray->tooltip(), "QEN Tavik \u2014 2 approvals need review");
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_TRUE(f.notices[0].opens_inbox);
  apply_snapshot_to_tray(f.app, pending_bootstrap(2));
  EXPECT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(known_tray_core_version(f.app), "3.1.0");

  mark_tray_state_unknown(f.app, true);
  EXPECT_EQ(f.text("status"), "Core update required");
  EXPECT_EQ(f.text("route-inbox"), "Review approvals (count unavailable)");
  ASSERT_EQ(f.notices.size(), 2u);  // level 2 -> 4
  EXPECT_FALSE(f.notices[1].opens_inbox);
}

// The decision notice no server took is posted once a server is there (once), or at a later
// refresh; the approvals it announces stay announced, and with nothing pending it is dropped.
TEST(TrayController, ADecisionNoticeNoServerTookIsPostedOnceAServerIsThere) {
  {
    TrayFixture f;
    f.no_server = true;
    apply_snapshot_to_tray(f.app, pending_bootstrap(2));
    ASSERT_EQ(f.notices.size(), 1u);
    f.no_server = false;
    announce_unheard_review_notice(f.app);
    ASSERT_EQ(f.notices.size(), 2u);
    EXPECT_TRUE(f.notices[1].opens_inbox);
    announce_unheard_review_notice(f.app);
    apply_snapshot_to_tray(f.app, pending_bootstrap(2));
    EXPECT_EQ(f.notices.size(), 2u);
  }
  {
    TrayFixture f;
    f.no_server = true;
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));  // tried again, still unheard
    ASSERT_EQ(f.notices.size(), 2u);
    f.no_server = false;
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));
    ASSERT_EQ(f.notices.size(), 3u);
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));
    EXPECT_EQ(f.notices.size(), 3u);
  }
  {
    TrayFixture f;
    f.no_server = true;
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));
    f.no_server = false;
    apply_snapshot_to_tray(f.app, pending_bootstrap(0));  // resolved meanwhile
    announce_unheard_review_notice(f.app);
    EXPECT_EQ(std::count_if(f.notices.begin(), f.notices.end(), [](const ReviewNotice& n) { return n.opens_inbox; }),
              1);
  }
  {
    // A delivery that fails only after a newer notice was shown (a server started on demand that
    // answered the second post but not the first): the older notice never comes back.
    TrayFixture f;
    apply_snapshot_to_tray(f.app, pending_bootstrap(1));
    ASSERT_EQ(f.notices.size(), 1u);
    const ReviewNotice first = f.notices[0];
    apply_snapshot_to_tray(f.app, pending_bootstrap(2));
    ASSERT_EQ(f.notices.size(), 2u);
    hold_unheard_review_notice(f.app, first);
    announce_unheard_review_notice(f.app);
    apply_snapshot_to_tray(f.app, pending_bootstrap(2));
    EXPECT_EQ(f.notices.size(), 2u);
  }
}

TEST(TrayController, UpdateItemFollowsSourceDesktopPhaseAndVersions) {
  TrayFixture f;
  auto updates = f.app.services.core_updates;

  f.discovered = CoreSource::Override;
  f.desktop = TrayDesktopUpdate{"ready", std::nullopt};
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Updates are managed externally");
  EXPECT_FALSE(f.enabled("core-update"));

  f.discovered = CoreSource::SearchPath;
  f.desktop = TrayDesktopUpdate{"installing", 40};
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Updating QEN Tavik\u2026 40%");
  EXPECT_FALSE(f.enabled("core-update"));

  f.desktop = TrayDesktopUpdate{"installing", std::nullopt};
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Updating QEN Tavik\u2026");

  f.desktop.reset();
  auto status = default_core_update_status();
  status.current_version = "3.2.0-alpha.1";
  status.latest_version = "3.2.0";
  set_core_update_status(*updates, status);
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Update QEN Tavik");
  EXPECT_TRUE(f.enabled("core-update"));

  status.latest_version = "3.2.0-alpha.1";
  set_core_update_status(*updates, status);
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Check for Updates\u2026");

  // A running check owns the item.
  f.app.services.tray->update_check_in_flight = true;
  status.latest_version = "9.0.0";
  set_core_update_status(*updates, status);
  refresh_tray_update_item(f.app);
  EXPECT_EQ(f.text("core-update"), "Check for Updates\u2026");
}

// The live refresher leaves the tray alone while a visible Core update session runs (its running
// flag, or a phase still open), and refreshes it otherwise.
TEST(TrayController, TheLiveRefresherSkipsWhileAVisibleSessionRuns) {
  enum class Session { None, Running, AwaitingProof, Succeeded };
  for (const auto session : {Session::None, Session::Running, Session::AwaitingProof, Session::Succeeded}) {
    SCOPED_TRACE(static_cast<int>(session));
    TrayFixture f;
    auto warmup = std::make_shared<CoreWarmup>();
    CoreBootstrap bootstrap = pending_bootstrap(2);
    bootstrap.status_read_supported = false;  // the status read answers the bootstrap, no Core runs
    publish_bootstrap_to_warmup(warmup.get(), bootstrap, CoreSource::Override);
    f.app.services.warmup = warmup;
    f.app.services.status_reader = std::make_shared<CoreStatusReader>();
    UpdateSessionController sessions;
    if (session == Session::Running) { ASSERT_TRUE(sessions.try_begin_running()); }
    UpdateSession record = empty_update_session();
    if (session == Session::AwaitingProof) record.phase = "awaiting_proof";
    if (session == Session::Succeeded) record.phase = "succeeded";
    sessions.store(record);
    f.app.services.update_sessions = std::make_shared<UpdateSessionController>(sessions);
    refresh_live_status(f.app);
    const bool refreshed = session == Session::None || session == Session::Succeeded;
    EXPECT_EQ(f.text("status"), refreshed ? "2 approvals need review" : "Starting local protection");
  }
}

TEST(TrayController, WithoutATrayNothingHappens) {
  DesktopApp app;
  apply_snapshot_to_tray(app, pending_bootstrap(1));
  mark_tray_state_unknown(app, false);
  refresh_tray_update_item(app);
  SUCCEED();
}

}  // namespace
}  // namespace tavik
